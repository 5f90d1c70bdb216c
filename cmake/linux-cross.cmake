# The common part of the Linux cross-builds (toolchain-linux-arm64.cmake,
# toolchain-linux-armhf.cmake), which set corvid_cross_triplet, corvid_cross_processor,
# corvid_cross_deb_arch and corvid_cross_qemu first. Debian's cross compilers
# (g++-TRIPLET) build against Debian's multiarch libraries for the target
# (qt6-base-dev:ARCH and the rest, in /usr/lib/TRIPLET); Qt's host tools (moc) are the
# build machine's own. Programs run under QEMU's user mode, so the tests discovered at build
# time and ctest run them as on the board.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${corvid_cross_processor})
set(CMAKE_C_COMPILER ${corvid_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${corvid_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${corvid_cross_triplet})

# The whole system is the sysroot: multiarch keeps each architecture's libraries apart.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${corvid_cross_triplet}/pkgconfig:/usr/share/pkgconfig)

# Qt's tools for the build machine: moc, uic and rcc from the amd64 (or other host) packages.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
    OUTPUT_VARIABLE corvid_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${corvid_build_multiarch}/cmake)

# The target's programs, run where the build needs them (gtest's test discovery, ctest) with
# the target's libraries from the multiarch folders: the root is their sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR ${corvid_cross_qemu} -L /)

# For the package (cmake/packaging.cmake).
set(CORVID_DEB_ARCH ${corvid_cross_deb_arch})
