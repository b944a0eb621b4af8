#!/bin/sh
# Draws the menu icons of the package (hicolor theme) with ImageMagick: the program's own
# icon (app/resources/make_icons.sh) at the sizes desktops ask for. The PNG files are
# committed; run this only to change them.
set -e
cd "$(dirname "$0")"
for s in 16 24 32 48 64 128 256; do
  r=$((s/8)); w=$((s-1)); c=$((s/2)); a=$((s*3/10)); b=$((s*7/10)); t=$((s/5)); m=$((s*11/20)); st=$((s/10+1))
  mkdir -p icons/${s}x${s}
  convert -size ${s}x${s} xc:none \
    -fill '#1f4e8c' -draw "roundrectangle 0,0 $w,$w $r,$r" \
    -fill white -draw "polygon $c,$t $b,$m $((c+s/10)),$m $((c+s/10)),$((s-t)) $((c-s/10)),$((s-t)) $((c-s/10)),$m $a,$m" \
    -stroke '#f0a020' -strokewidth $st -fill none -draw "line $((s/8)),$((s-s/8)) $((s-s/8)),$((s-s/8))" \
    -strip icons/${s}x${s}/tovra-firmware-upgrade.png
done
