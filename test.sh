#!/usr/bin/env bash
# Sets up what is missing, builds and runs every test, then the Windows build and its tests
# under Wine, the ARM packages with their tests under QEMU, the poller fuzzer for a minute, the
# request and history fuzzers for 20 s each and each parser's fuzzer for 10 s, every Linux test
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests where threads meet
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh
# Each stage says when it starts; at the end (or at a failure) every stage's time is listed.
scratch=()
trap 'status=$?; rm -rf "${scratch[@]}"; corvid_stages_summary "$status"' EXIT

corvid_stage "packages"
corvid_install_missing "${corvid_test_packages[@]}"
jobs=$(corvid_jobs)

corvid_stage "Linux: build (build-ci/)"
cmake --preset ci
corvid_build build-ci
corvid_stage "Linux: tests"
# The Linux build's wine-labelled tests drive the Windows program: they run after its build.
ctest --preset ci -j "$jobs" -LE wine

# The Windows program, cross-built with MinGW-w64; its tests run under Wine in a prefix of the
# build's own (build-windows/wine-prefix).
corvid_stage "Windows: packages"
if corvid_install_missing "${corvid_windows_packages[@]}"; then
    corvid_stage "Windows: build (build-windows/)"
    cmake --preset windows
    corvid_build build-windows
    corvid_stage "Windows: tests under Wine"
    windows_status=0
    # Wine now and then fails to start a program while others start in the same prefix (a
    # test ends at once with no output): one more run tells that from a real failure, which
    # fails again.
    ctest --preset windows -j "$jobs" --repeat until-pass:2 || windows_status=$?
    WINEPREFIX="$PWD/build-windows/wine-prefix" wineserver -k 2>/dev/null || true
    [ "$windows_status" -eq 0 ] || exit "$windows_status"
    corvid_stage "Windows: its control page from Linux, under Wine"
    ctest --preset ci -L wine || windows_status=$?
    WINEPREFIX="$PWD/build-windows/wine-prefix-page" wineserver -k 2>/dev/null || true
    [ "$windows_status" -eq 0 ] || exit "$windows_status"
    if [ -f build-windows/bin/corvid-server.exe ]; then
        tools/package-windows.sh
    fi
else
    echo "Windows build skipped: MinGW-w64 and Wine cannot be installed on this machine"
fi

# The packages for small boards, cross-built for arm64 and armhf against Debian's multiarch
# libraries: the core tests, then both packages' checks with the console server served end to
# end to the controller, all under QEMU's user mode. Only the programs, their packages and the
# core tests are built (build presets linux-arm64 and linux-armhf).
corvid_stage "ARM: packages"
if corvid_add_architectures "${corvid_arm_architectures[@]}" &&
    corvid_install_missing "${corvid_arm_packages[@]}"; then
    for arch in "${corvid_arm_architectures[@]}"; do
        corvid_stage "ARM $arch: build (build-$arch/)"
        cmake --preset "linux-$arch"
        corvid_build --preset "linux-$arch"
        corvid_stage "ARM $arch: core tests and packages under QEMU"
        ctest --preset "linux-$arch" -j "$jobs"
    done
else
    echo "ARM packages skipped: the arm64 and armhf libraries, cross compilers or QEMU cannot be installed on this machine"
fi

# One clang tree (build-sanitize/) holds the fuzzers and every Linux test under
# AddressSanitizer and UndefinedBehaviorSanitizer, the programs the tests start included; the
# fuzzers run for a bounded time, then the tests. A second tree (build-tsan/) builds only the
# tests where threads meet, and the programs they start, under ThreadSanitizer.
if command -v clang++ >/dev/null 2>&1 &&
    compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
    corvid_stage "sanitizers: build (build-sanitize/)"
    cmake --preset sanitize
    corvid_build build-sanitize
    corvid_stage "fuzzer: ${CORVID_FUZZ_SECONDS:-60} s"
    corpus=$(mktemp -d)
    scratch+=("$corpus")
    build-sanitize/bin/corvid_poller_fuzz -max_total_time="${CORVID_FUZZ_SECONDS:-60}" \
        -max_len=512 -artifact_prefix=build-sanitize/ -print_final_stats=1 "$corpus" \
        fuzz/corpus 2>&1 | tail -n 6
    echo "poller fuzzer: no failure in ${CORVID_FUZZ_SECONDS:-60} s"
    corvid_stage "request fuzzer: ${CORVID_REQUEST_FUZZ_SECONDS:-20} s"
    requests=$(mktemp -d)
    scratch+=("$requests")
    build-sanitize/bin/corvid_request_fuzz -max_total_time="${CORVID_REQUEST_FUZZ_SECONDS:-20}" \
        -artifact_prefix=build-sanitize/ -print_final_stats=1 "$requests" fuzz/request_corpus \
        2>&1 | tail -n 6
    echo "request fuzzer: no failure in ${CORVID_REQUEST_FUZZ_SECONDS:-20} s"
    corvid_stage "history fuzzer: ${CORVID_HISTORY_FUZZ_SECONDS:-20} s"
    histories=$(mktemp -d)
    scratch+=("$histories")
    build-sanitize/bin/corvid_history_fuzz -max_total_time="${CORVID_HISTORY_FUZZ_SECONDS:-20}" \
        -malloc_limit_mb=256 -artifact_prefix=build-sanitize/ -print_final_stats=1 \
        "$histories" fuzz/history_corpus 2>&1 | tail -n 6
    echo "history fuzzer: no failure in ${CORVID_HISTORY_FUZZ_SECONDS:-20} s"
    # The parsers of outside input: the line addresses, the state file, the stored settings
    # and the telnet side of a COM-port bridge, each from its seed corpus (a crash fails here).
    for parser in line_address state_file settings telnet; do
        corvid_stage "$parser fuzzer: ${CORVID_PARSER_FUZZ_SECONDS:-10} s"
        found=$(mktemp -d)
        scratch+=("$found")
        "build-sanitize/bin/corvid_${parser}_fuzz" \
            -max_total_time="${CORVID_PARSER_FUZZ_SECONDS:-10}" \
            -artifact_prefix="build-sanitize/$parser-" -print_final_stats=1 "$found" \
            "fuzz/${parser}_corpus" 2>&1 | tail -n 6
        echo "$parser fuzzer: no failure in ${CORVID_PARSER_FUZZ_SECONDS:-10} s"
    done

    corvid_stage "sanitizers: every Linux test"
    ctest --preset sanitize -j "$jobs"
    corvid_stage "ThreadSanitizer: build (build-tsan/)"
    cmake --preset tsan
    corvid_build --preset tsan
    corvid_stage "ThreadSanitizer: the tests where threads meet"
    ctest --preset tsan -j "$jobs"
else
    echo "fuzzers and sanitizer builds skipped: clang with its sanitizer and fuzzer runtimes is not installed"
fi
