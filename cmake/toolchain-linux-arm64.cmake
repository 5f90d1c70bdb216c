# Linux on 64-bit ARM (Debian arm64: Raspberry Pi 3, 4, 5 and Zero 2 with a 64-bit system).
set(corvid_cross_triplet aarch64-linux-gnu)
set(corvid_cross_processor aarch64)
set(corvid_cross_deb_arch arm64)
set(corvid_cross_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
