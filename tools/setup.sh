# Sourced by run.sh and test.sh: installs the Debian packages the build needs, if any are
# missing, then configures a build folder.

corvid_packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
    qt6-base-dev qt6-serialport-dev libgl-dev fonts-liberation2
    qt6-httpserver-dev qt6-websockets-dev libicu-dev
)

# What only the tests need: dpkg-shlibdeps and systemd-analyze for the package test, Chromium
# and Python's WebSocket client for the control page in a real browser.
corvid_test_packages=(
    dpkg-dev systemd
    chromium python3-websocket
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

# The Windows cross-build and its tests under Wine (64-bit only), and the package's zip.
corvid_windows_packages=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64 python3 zip
)

corvid_jobs() { nproc 2>/dev/null || echo 2; }
