#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test, then the Windows build and its tests
# under Wine, the poller fuzzer for a minute, and the core tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh
corvid_install_missing "${corvid_test_packages[@]}"
jobs=$(corvid_jobs)

cmake --preset ci
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"

# The Windows program, cross-built with MinGW-w64; its tests run under Wine in a prefix of the
# build's own (build-windows/wine-prefix).
if corvid_install_missing "${corvid_windows_packages[@]}"; then
    cmake --preset windows
    cmake --build --preset windows -j "$jobs"
    windows_status=0
    ctest --preset windows -j "$jobs" || windows_status=$?
    WINEPREFIX="$PWD/build-windows/wine-prefix" wineserver -k 2>/dev/null || true
    [ "$windows_status" -eq 0 ] || exit "$windows_status"
    if [ -f build-windows/bin/corvid-server.exe ]; then
        tools/package-windows.sh
    fi
else
    echo "Windows build skipped: MinGW-w64 and Wine cannot be installed on this machine"
fi

# The poller fuzzer, for a bounded time, where clang and its fuzzer runtime are present.
if command -v clang++ >/dev/null 2>&1 &&
    compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
    cmake --preset fuzz
    cmake --build --preset fuzz -j "$jobs"
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    build-fuzz/bin/corvid_poller_fuzz -max_total_time="${CORVID_FUZZ_SECONDS:-60}" \
        -artifact_prefix=build-fuzz/ -print_final_stats=1 "$corpus" fuzz/corpus 2>&1 | tail -n 6
    echo "poller fuzzer: no failure in ${CORVID_FUZZ_SECONDS:-60} s"
else
    echo "poller fuzzer skipped: clang with its fuzzer runtime is not installed"
fi

# Last, so that the run closes on ctest's summary.
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
