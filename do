#!/usr/bin/env bash
# One entry point: installs what a fresh Debian 12 machine lacks, builds, tests, runs.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

# Debian packages the build, the tests and the stand-ins need.
PACKAGES=(
  build-essential cmake pkg-config git iproute2 util-linux
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5svg5-dev qttranslations5-l10n
  libquazip1-qt5-dev zlib1g-dev libusb-1.0-0-dev
  umockdev libumockdev-dev
  python3 python3-pyftpdlib
  xvfb xauth x11-utils imagemagick libxdamage-dev
  clang libclang-rt-14-dev
  unzip zip p7zip-full poppler-utils
  lftp wget
  lintian appstream desktop-file-utils inotify-tools xdotool man-db
  ansible-core
)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

cmd_deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "do: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The real FTP servers of the tests, unpacked into the build folder (configure needs them).
fetch_ftp_servers() { # build folder
  [ -e "$1/ftp-servers/.complete" ] && return 0
  tests/fetch-ftp-servers "$1/ftp-servers" 2>/dev/null && return 0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  tests/fetch-ftp-servers "$1/ftp-servers"
}

configure() { # folder, cmake options...
  local dir=$1; shift
  mkdir -p "$dir"
  # Shown in full and kept in the folder: a part left out must be seen, not only logged.
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" "$@" 2>&1 | tee "$dir/configure.log"
}

cmd_build() {
  cmd_deps
  fetch_ftp_servers build
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$JOBS"
}

cmd_test() {
  cmd_deps
  fetch_ftp_servers build-test
  # Tests run with AddressSanitizer and UndefinedBehaviorSanitizer in their own folder.
  configure build-test -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=ON -DTOVRA_REQUIRE_STANDINS=ON \
    -DTOVRA_WERROR=ON
  cmake --build build-test -j "$JOBS"
  (cd build-test && ctest --output-on-failure -j "$JOBS" "$@")
  # The whole suite also builds every fuzz target and runs each for a few seconds on its seeds,
  # so that a target that no longer builds or crashes at once fails here.
  if [ $# -eq 0 ]; then
    fuzz_build
    rm -rf build-fuzz/smoke
    fuzz_targets 3 build-fuzz/smoke
  fi
}

# The Debian package, from a build of its own with Debian's hardening flags (CPack's DEB
# generator), checked by lintian, appstreamcli and desktop-file-validate, then unpacked and
# started against both stand-ins.
cmd_package() {
  cmd_deps
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  # Given as options, not through the environment, which only a fresh cache would take.
  configure build-package -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  cmake --build build-package -j "$JOBS" --target tovra-firmware-upgrade tovra-fwu tovra_package_docs \
    usbsim-run
  rm -f build-package/tovra-firmware-upgrade_*.deb
  (cd build-package && cpack -G DEB >cpack.log) || { cat build-package/cpack.log >&2; return 1; }
  local deb
  deb=$(ls build-package/tovra-firmware-upgrade_*.deb)
  echo "do: package $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
  echo "do: lintian"
  lintian --fail-on error --info --display-level '>=warning' "$deb"
  appstreamcli validate --no-net build-package/packaging/*.metainfo.xml
  desktop-file-validate packaging/tovra-firmware-upgrade.desktop
  packaging/test-installed "$deb" build-package
}

cmd_tsan() {
  cmd_deps
  fetch_ftp_servers build-tsan
  # The suites built with ThreadSanitizer. Qt is not, so a small preload tells the sanitizer
  # about the locking of Qt's mutexes, wait conditions and futures that our code calls;
  # reports wholly inside Qt are suppressed (tests/tsan/tsan.supp). Any other report fails its
  # test (exit code 66).
  configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_TSAN=ON
  cmake --build build-tsan -j "$JOBS"
  cd build-tsan
  LD_PRELOAD="$PWD/tests/tsan/libtovra_tsan_qt_sync.so" TOVRA_SLOWDOWN=25 \
    TSAN_OPTIONS="suppressions=$ROOT/tests/tsan/tsan.supp:exitcode=66:halt_on_error=0:report_signal_unsafe=0:history_size=4" \
    ctest --output-on-failure -j "$JOBS" "$@"
}

cmd_run() {
  cmd_build
  exec build/app/tovra-firmware-upgrade "$@"
}

# The fuzz targets, built with clang, libFuzzer and the sanitizers into build-fuzz/.
fuzz_build() {
  CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=Debug -DTOVRA_FUZZ=ON
  cmake --build build-fuzz -j "$JOBS"
}

# Runs every fuzz target for the given seconds, $JOBS of them at a time, each on a corpus of its
# own (<folder>/<name>, kept between runs) and its seeds (fuzz/corpus/<name>/). Crashes, leaks
# and inputs that take over 30 s land in build-fuzz/artifacts/. Each target's last status line
# is shown; a target that fails shows its whole report, and the run fails.
fuzz_targets() { # seconds, corpus folder
  local secs=$1 corpora=$2 logs=build-fuzz/logs targets=() source f
  for source in fuzz/fuzz_*.cpp; do
    f=build-fuzz/fuzz/$(basename "$source" .cpp)
    [ -x "$f" ] || { echo "do: $f was not built" >&2; return 1; }
    targets+=("$f")
  done
  mkdir -p "$logs" build-fuzz/artifacts
  echo "do: fuzzing ${#targets[@]} targets for ${secs}s each, $JOBS at a time"
  printf '%s\0' "${targets[@]}" | xargs -0 -P "$JOBS" -I{} sh -c '
    f=$1 secs=$2 corpora=$3 logs=$4 name=$(basename "$1")
    mkdir -p "$corpora/$name"
    if "$f" -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
         -artifact_prefix="build-fuzz/artifacts/$name-" \
         "$corpora/$name" "fuzz/corpus/${name#fuzz_}" >"$logs/$name.log" 2>&1; then
      echo "do: $name: $(grep -E "^#[0-9]+[[:space:]]+DONE" "$logs/$name.log" | tail -n 1)"
    else
      cat "$logs/$name.log"
      echo "do: $name FAILED (report above, in $logs/$name.log)"
      exit 1
    fi' sh {} "$secs" "$corpora" "$logs"
}

cmd_fuzz() { # [seconds per target]
  cmd_deps
  fuzz_build
  fuzz_targets "${1:-60}" build-fuzz/corpus
}

cmd_bench() {
  cmd_deps
  fetch_ftp_servers build-bench
  # Figures come from a release build of their own; each benchmark prints its figures as ratios.
  configure build-bench -DCMAKE_BUILD_TYPE=Release
  cmake --build build-bench -j "$JOBS" --target bench_dfu bench_ftp bench_archive bench_window \
    bench_cli bench_first_frame
  local b=build-bench/bench
  # What the figures belong to, for the record beside them in bench/README.md.
  echo "do: bench on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD)$(
    git diff --quiet HEAD -- 2>/dev/null || echo ' (with uncommitted changes)')"
  echo "do: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  QT_QPA_PLATFORM=offscreen umockdev-wrapper "$b/bench_dfu"
  QT_QPA_PLATFORM=offscreen tests/isolated-run "$b/bench_ftp"
  QT_QPA_PLATFORM=offscreen tests/isolated-run "$b/bench_archive"
  # Start-up is measured to the first frame on an X display: Xvfb, inside the namespace.
  QT_QPA_PLATFORM=xcb tests/isolated-run xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    umockdev-wrapper "$b/bench_window"
  # tovra-fwu as a process against wget and zip, and status with a device.
  QT_QPA_PLATFORM=offscreen tests/isolated-run umockdev-wrapper "$b/bench_cli"
  # The program's start seen from outside: process start to its first X damage event.
  tests/isolated-run xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$b/bench_first_frame"
  echo "do: bench ended $(date -u '+%H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The demo: the program against both stand-ins with a sample controller. Everything runs in a
# network namespace of its own with only loopback up, so nothing the program probes can leave
# this machine, and with its own settings, logs and backups below the demo folder, so the
# user's own stay untouched. Without a display it runs under Xvfb and takes a screenshot.
demo_inside() { # source folder, demo folder; runs inside the namespace
  local root=$1 demo=$2 n
  pids=() # global: the exit trap runs after this function has returned
  trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null' EXIT
  trap 'exit 130' INT TERM
  local headless=
  if [ -z "${DISPLAY:-}" ]; then
    headless=1
    n=99
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$demo/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  /usr/bin/python3 "$root/tools/devicesim/devicesim.py" --address 127.0.0.2 \
    --root "$demo/ftp-root" --mode-file "$demo/controller.mode" --reboot-down-ms 3000 \
    --record "$demo/http-commands.jsonl" --ftp-log "$demo/ftp-commands.log" \
    >"$demo/devicesim.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "devicesim: ready" "$demo/devicesim.log" && break; sleep 0.1; done
  if ! grep -q "devicesim: ready" "$demo/devicesim.log"; then
    cat "$demo/devicesim.log" >&2
    return 1
  fi
  XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" SUDO_USER= \
    "$root/build/tools/usbsim/usbsim-run" "$demo/controller.json" -- \
    "$root/build/app/tovra-firmware-upgrade" >"$demo/program.log" 2>&1 &
  local app=$!
  pids+=($app)
  echo "do demo: the program runs (display $DISPLAY); the controller is on USB and at 127.0.0.2"
  if [ -n "$headless" ]; then
    sleep 4
    import -window root "$demo/screenshot.png" && echo "do demo: screenshot $demo/screenshot.png"
    echo "do demo: look or click with DISPLAY=$DISPLAY (import, xdotool); Ctrl+C ends the demo"
    if [ -n "${DEMO_SECONDS:-}" ]; then
      sleep "$DEMO_SECONDS" &
      pids+=($!)
      wait $! # a wait, unlike a plain sleep, lets Ctrl+C and SIGTERM through at once
      kill -TERM "$app" 2>/dev/null
      wait "$app"
      return 0 # ended on time, as asked
    fi
  fi
  wait "$app"
}

cmd_demo() {
  cmd_build
  local demo=${DEMO_DIR:-$ROOT/build/demo}
  mkdir -p "$demo"
  demo=$(cd "$demo" && pwd)
  local packages
  packages=$(build/tests/e2e/sample-controller "$demo" 1024)
  # The controller runs its application (network up) and offers a run-time DFU interface, so
  # the program can switch it into its boot loader itself.
  cat >"$demo/controller.json" <<'EOF'
{
  "devices": [
    {
      "label": "controller",
      "preset": "stm32f4",
      "flashKiB": 1024,
      "dfuIdentity": {"vendor": "0x0483", "product": "0xdf11", "serial": "3276387E3436"},
      "runtimeIdentity": {"vendor": "0x0483", "product": "0xa3c5", "manufacturer": "Tovra",
                          "productName": "Controller", "serial": "3276387E3436"},
      "willDetach": true,
      "startMode": "application",
      "flashFile": "flash.bin",
      "modeFile": "controller.mode",
      "requestLog": "usb-requests.log",
      "timing": {"base": "zero", "reappearMs": 300}
    }
  ]
}
EOF
  # The program's settings point at the stand-in, and its file dialog opens on the packages.
  mkdir -p "$demo/config/bervana" "$demo/data"
  (
    umask 077
    cat >"$demo/config/bervana/TovraFirmwareUpgrade.conf" <<EOF
[settings]
FTP_host=127.0.0.2
FTP_user_name=admin
FTP_password=4862
FTP_connect_time=10000
TCP_connect_time=15000
do_backup=true
merge_default=true
merge_user=false
show_test_log=false
upload_dir_path=$packages
EOF
  )
  echo "do demo: sample firmware package in $packages"
  echo "do demo: device files, logs and backups in $demo"
  tests/isolated-run bash -c "$(declare -f demo_inside); demo_inside \"\$@\"" demo "$ROOT" "$demo"
}

usage() {
  echo "usage: ./do deps|build|test|tsan|run|demo|bench|fuzz|package [args]" >&2
  exit 2
}

case "${1:-}" in
  deps) cmd_deps ;;
  build) cmd_build ;;
  test) shift; cmd_test "$@" ;;
  tsan) shift; cmd_tsan "$@" ;;
  run) shift; cmd_run "$@" ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  bench) cmd_bench ;;
  demo) cmd_demo ;;
  package) cmd_package ;;
  *) usage ;;
esac
