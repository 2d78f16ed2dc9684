#!/usr/bin/env bash
# Builds and starts KeloCentral: on the desktop when there is a display, off screen
# otherwise. Arguments are passed on ("-sho", "-ext", ...).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
kelo_install_packages

# The same build tree as ./test.sh, so one build serves both; configured here only when new.
build_dir=${KELO_BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target KeloCentral kelo-reg

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  echo "No display: KeloCentral runs off screen. Stop it with: $0 -ext"
fi
exec "$build_dir/bin/KeloCentral" "$@"
