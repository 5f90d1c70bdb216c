#!/usr/bin/env bash
# Compiles the core, with the Windows image file, using the MinGW-w64 cross compiler, to keep
# the Windows side building while development happens on Linux. Installs the compiler if
# missing (Debian package g++-mingw-w64-x86-64-posix).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/setup.sh
corvid_packages=()
corvid_install_missing g++-mingw-w64-x86-64-posix
x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Wpedantic -Werror -Isrc -fsyntax-only \
    src/protocol/*.cpp src/display/*.cpp src/images/drive_slots.cpp src/images/file_names.cpp src/images/image_file.cpp \
    src/images/image_file_win.cpp src/serial/baud_rates.cpp src/app/settings_rules.cpp
echo "the core compiles for Windows"
