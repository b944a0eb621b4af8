#!/bin/sh
# Draws the program's icons with ImageMagick. The PNG/ICO files are committed;
# run this only to change them.
set -e
cd "$(dirname "$0")"
# Application icon: a dark blue chip with a white upward arrow, several sizes.
for s in 16 24 32 48 64 128; do
  r=$((s/8)); w=$((s-1)); c=$((s/2)); a=$((s*3/10)); b=$((s*7/10)); t=$((s/5)); m=$((s*11/20)); st=$((s/10+1))
  convert -size ${s}x${s} xc:none \
    -fill '#1f4e8c' -draw "roundrectangle 0,0 $w,$w $r,$r" \
    -fill white -draw "polygon $c,$t $b,$m $((c+s/10)),$m $((c+s/10)),$((s-t)) $((c-s/10)),$((s-t)) $((c-s/10)),$m $a,$m" \
    -stroke '#f0a020' -strokewidth $st -fill none -draw "line $((s/8)),$((s-s/8)) $((s-s/8)),$((s-s/8))" \
    /tmp/tovra_icon_$s.png
done
convert /tmp/tovra_icon_16.png /tmp/tovra_icon_24.png /tmp/tovra_icon_32.png /tmp/tovra_icon_48.png \
  /tmp/tovra_icon_64.png /tmp/tovra_icon_128.png TovraFirmwareUpgrade.ico
# Upload: arrow down into a chip; download: arrow up out of it (PC side is the viewer).
arrow() { # file, direction (down|up), colour
  if [ "$2" = down ]; then p="16,28 6,16 12,16 12,3 20,3 20,16 26,16"; else p="16,3 6,15 12,15 12,28 20,28 20,15 26,15"; fi
  convert -size 32x32 xc:none -fill '#d8dde6' -stroke '#5a6270' -draw "roundrectangle 1,20 30,30 3,3" \
    -stroke none -fill "$3" -draw "polygon $p" "$1"
}
arrow images/upload.png down '#2e7d32'
arrow images/download.png up '#1565c0'
# About: a blue circle with a white "i".
convert -size 16x16 xc:none -fill '#1565c0' -draw "circle 7.5,7.5 7.5,0.5" \
  -fill white -draw "rectangle 7,6 8,12" -draw "rectangle 7,3 8,4" images/about.png
# Status dots.
convert -size 16x16 xc:none -fill '#2fb344' -stroke '#1b6e29' -draw "circle 7.5,7.5 7.5,1.5" images/dfu_on.png
convert -size 16x16 xc:none -fill '#e03131' -stroke '#8c1d1d' -draw "circle 7.5,7.5 7.5,1.5" images/dfu_off.png
