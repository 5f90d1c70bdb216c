# Read by cpack at packing time: dpkg-shlibdeps looks up a cross-built program's libraries
# among the target architecture's installed packages (and reads it with that target's
# objdump) when DEB_HOST_ARCH names the target.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
