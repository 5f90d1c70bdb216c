# Linux on 32-bit ARM with hardware floating point (Debian armhf, ARMv7: the 32-bit Raspberry
# Pi OS on a Pi 2 or later).
set(corvid_cross_triplet arm-linux-gnueabihf)
set(corvid_cross_processor arm)
set(corvid_cross_deb_arch armhf)
set(corvid_cross_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
