# Sourced by run.sh, test.sh and the other scripts: the Debian packages the build and the tests
# need (installed when missing), a build that shows its progress, and timed stages.

corvid_packages=(
    build-essential cmake pkg-config
    libgtest-dev libbenchmark-dev libcli11-dev
    qt6-base-dev qt6-serialport-dev libgl-dev fonts-liberation2
    libicu-dev libboost1.81-dev
)

# What only the tests need: dpkg-shlibdeps, file, systemd-analyze and lintian for the package test,
# Chromium and Python's WebSocket client for the control page in a real browser, ser2net for the
# line through a network serial bridge, clang with its sanitizer and fuzzer runtimes for the
# sanitizer builds and the fuzzers.
corvid_test_packages=(
    dpkg-dev file systemd lintian
    chromium python3-websocket
    ser2net
    clang libclang-rt-14-dev
)

corvid_install_missing() {
    local missing=() pkg
    for pkg in "${corvid_packages[@]}" "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# The Windows cross-build and its tests under Wine (64-bit only), an X server for the windows
# they make, and the package's zip.
corvid_windows_packages=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 python3 zip
    xvfb xdotool
)

# The ARM packages, cross-built for arm64 and armhf with Debian's cross compilers against the
# boards' own libraries (multiarch: the architectures are added with dpkg --add-architecture,
# see corvid_add_architectures), and run under QEMU's user mode. Qt's host tools come from the
# build machine's qt6-base-dev above.
corvid_arm_architectures=(arm64 armhf)
corvid_arm_packages=(
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static ccache dpkg-dev lintian
    qt6-base-dev:arm64 qt6-serialport-dev:arm64 libicu-dev:arm64 libboost1.81-dev:arm64
    libgtest-dev:arm64
    qt6-base-dev:armhf qt6-serialport-dev:armhf libicu-dev:armhf libboost1.81-dev:armhf
    libgtest-dev:armhf
)

# Adds the foreign architectures the ARM packages need to dpkg (their lists come with the next
# apt-get update); says so and fails where it cannot.
corvid_add_architectures() {
    local arch sudo=() added=0
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    for arch in "$@"; do
        if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            echo "Adding the architecture $arch to dpkg"
            "${sudo[@]}" dpkg --add-architecture "$arch" || return 1
            added=1
        fi
    done
    if [ "$added" -eq 1 ]; then
        "${sudo[@]}" apt-get update -qq || return 1
    fi
}

corvid_jobs() { nproc 2>/dev/null || echo 2; }

# A duration in seconds as "42 s" or "3 min 5 s".
corvid_duration() {
    if [ "$1" -ge 60 ]; then
        echo "$(($1 / 60)) min $(($1 % 60)) s"
    else
        echo "$1 s"
    fi
}

# Stages of a script, timed: corvid_stage NAME ends the stage before it and starts NAME;
# corvid_stages_summary (run it on exit) ends the last one and lists each with its time, the
# one that was running when the script failed marked as such. Said on stderr.
corvid_stage_names=()
corvid_stage_seconds=()
corvid_stage_began=""
corvid_stage_end() {
    [ -n "$corvid_stage_began" ] || return 0
    corvid_stage_seconds+=($((SECONDS - corvid_stage_began)))
    corvid_stage_began=""
}
corvid_stage() {
    corvid_stage_end
    corvid_stage_names+=("$1")
    corvid_stage_began=$SECONDS
    echo "==> $1" >&2
}
corvid_stages_summary() {
    local status=${1:-0} i last
    local running=$([ -n "$corvid_stage_began" ] && echo 1 || echo 0)
    corvid_stage_end
    [ ${#corvid_stage_names[@]} -gt 0 ] || return 0
    last=$((${#corvid_stage_names[@]} - 1))
    {
        echo "==> stages:"
        for i in "${!corvid_stage_names[@]}"; do
            printf '    %-40s %s%s\n' "${corvid_stage_names[$i]}" \
                "$(corvid_duration "${corvid_stage_seconds[$i]}")" \
                "$([ "$status" -ne 0 ] && [ "$i" -eq "$last" ] && [ "$running" -eq 1 ] &&
                    echo "  (failed)")"
        done
        printf '    %-40s %s\n' "all" "$(corvid_duration "$SECONDS")"
    } >&2
}

# Builds TARGET (or every target when none is given) in BUILD_DIR, or what the build preset
# NAME lists with `--preset NAME`, showing the progress on one line on a terminal and whole
# lines otherwise; the compiler's messages are shown in full.
corvid_build() {
    local where=("$1") dir="$1/"
    shift
    if [ "${where[0]}" = "--preset" ]; then
        where=(--preset "$1")
        dir="the $1 preset's folder"
        shift
    fi
    local targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    local began=$SECONDS status=0
    if [ -t 2 ]; then
        cmake --build "${where[@]}" -j "$(corvid_jobs)" "${targets[@]}" 2>&1 | awk '
            /^\[ *[0-9]+%\]|^Consolidate compiler generated/ {
                printf "\r\033[K%s", substr($0, 1, 100) > "/dev/stderr"; fflush("/dev/stderr")
                shown = 1; next }
            { if (shown) printf "\n" > "/dev/stderr"; shown = 0; print > "/dev/stderr" }
            END { if (shown) printf "\r\033[K" > "/dev/stderr" }' || status=1
    else
        cmake --build "${where[@]}" -j "$(corvid_jobs)" "${targets[@]}" >&2 || status=1
    fi
    if [ "$status" -ne 0 ]; then
        echo "The build in $dir failed (see above)." >&2
        return "$status"
    fi
    echo "Built in $(corvid_duration $((SECONDS - began)))." >&2
}
