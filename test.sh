#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test with ctest (two at a time, each with a time limit). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
kelo_install_packages "${KELO_TEST_PACKAGES[@]}"

build_dir=${KELO_BUILD_DIR:-build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELO_SANITIZE=ON -DKELO_BUILD_TESTS=ON "${launcher[@]}"
cmake --build "$build_dir" -j "$(nproc)"

# Tests isolate their own folders; these keep a stray desktop session out of them.
export DBUS_SESSION_BUS_ADDRESS=disabled:
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$PWD/.ci/lsan.supp:print_suppressions=0"
ctest --test-dir "$build_dir" -j 2 --timeout 180 --output-on-failure "$@"
