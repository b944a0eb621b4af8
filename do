#!/usr/bin/env bash
# One entry point: installs what a fresh Debian 12 machine lacks, builds, tests, runs.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

# Debian packages the build, the tests and the stand-ins need.
PACKAGES=(
  build-essential cmake pkg-config git iproute2 util-linux
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5svg5-dev
  libquazip1-qt5-dev zlib1g-dev libusb-1.0-0-dev
  umockdev libumockdev-dev
  python3 python3-pyftpdlib
  vsftpd
  xvfb xauth x11-utils imagemagick
  clang libclang-rt-14-dev
  unzip zip p7zip-full
  lftp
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
  # vsftpd is a test peer only: never leave it running as a system service.
  if command -v systemctl >/dev/null 2>&1; then as_root systemctl disable --now vsftpd >/dev/null 2>&1 || true; fi
  as_root pkill -x vsftpd >/dev/null 2>&1 || true
}

configure() { # folder, cmake options...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G "Unix Makefiles" "$@" >/dev/null
}

cmd_build() {
  cmd_deps
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build -j "$JOBS"
}

cmd_test() {
  cmd_deps
  # Tests run with AddressSanitizer and UndefinedBehaviorSanitizer in their own folder.
  configure build-test -DCMAKE_BUILD_TYPE=Debug -DTOVRA_SANITIZE=ON
  cmake --build build-test -j "$JOBS"
  cd build-test
  ctest --output-on-failure -j "$JOBS" "$@"
}

cmd_run() {
  cmd_build
  exec build/app/tovra-firmware-upgrade "$@"
}

cmd_fuzz() { # [seconds per target]
  cmd_deps
  local secs=${1:-60}
  CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=Debug -DTOVRA_FUZZ=ON
  cmake --build build-fuzz -j "$JOBS"
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    local name; name=$(basename "$f")
    echo "do: fuzzing $name for ${secs}s"
    mkdir -p "build-fuzz/corpus/$name"
    "$f" -max_total_time="$secs" -print_final_stats=1 "build-fuzz/corpus/$name" "fuzz/corpus/${name#fuzz_}"
  done
}

cmd_bench() {
  cmd_deps
  # Figures come from a release build of their own; each benchmark prints its figures as ratios.
  configure build-bench -DCMAKE_BUILD_TYPE=Release
  cmake --build build-bench -j "$JOBS" --target bench_dfu bench_ftp bench_archive bench_window
  local b=build-bench/bench
  echo "do: benchmarks on $(nproc) cores"
  QT_QPA_PLATFORM=offscreen umockdev-wrapper "$b/bench_dfu"
  QT_QPA_PLATFORM=offscreen tests/isolated-run "$b/bench_ftp"
  QT_QPA_PLATFORM=offscreen "$b/bench_archive"
  QT_QPA_PLATFORM=offscreen tests/isolated-run umockdev-wrapper "$b/bench_window"
}

usage() {
  echo "usage: ./do deps|build|test|run|fuzz [args]" >&2
  exit 2
}

case "${1:-}" in
  deps) cmd_deps ;;
  build) cmd_build ;;
  test) shift; cmd_test "$@" ;;
  run) shift; cmd_run "$@" ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  bench) cmd_bench ;;
  *) usage ;;
esac
