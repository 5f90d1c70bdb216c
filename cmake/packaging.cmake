# Installing and packaging on Linux, in two Debian packages so that a board without a screen
# installs no desktop:
#   corvid-server         the console program (headless server, port tools, headless demo),
#                         the simulated controller, the line relay, their manual pages, the
#                         service per port and an example udev rule;
#   corvid-server-window  the window program, its desktop entry and icons.
# dpkg-shlibdeps finds each package's library dependencies, for a cross-build among the target
# architecture's installed libraries (cmake/cpack_host_arch.cmake). CPack makes the .debs,
# their debug symbols (.ddeb) and a .tar.gz of everything.
set(corvid_packaging ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS corvid-server corvid-controller RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT server)
install(TARGETS corvid-server-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT window)
install(FILES ${corvid_packaging}/corvid-server.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
foreach(size 16 32 48 256)
    install(FILES ${corvid_packaging}/icons/corvid-server-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
        RENAME corvid-server.png COMPONENT window)
endforeach()

# The manual pages go in compressed, as Debian's are (gzip -n: no name or time inside).
set(corvid_manuals)
foreach(program corvid-server corvid-server-window corvid-controller corvid-line-relay)
    set(manual ${CMAKE_BINARY_DIR}/packaging/${program}.1)
    add_custom_command(OUTPUT ${manual}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${corvid_packaging}/${program}.1 ${manual}
        COMMAND gzip -9nf ${manual}
        DEPENDS ${corvid_packaging}/${program}.1 VERBATIM)
    list(APPEND corvid_manuals ${manual}.gz)
endforeach()
add_custom_target(corvid_manual_pages ALL DEPENDS ${corvid_manuals})
list(FILTER corvid_manuals EXCLUDE REGEX "corvid-server-window")
install(FILES ${corvid_manuals} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/packaging/corvid-server-window.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)

install(FILES ${corvid_packaging}/systemd/corvid-server@.service
    DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${corvid_packaging}/udev/60-corvid-serial.rules
    DESTINATION ${CMAKE_INSTALL_DATADIR}/corvid-server/udev COMPONENT server)
# The example options are a conffile: an operator's edits survive an upgrade.
install(FILES ${corvid_packaging}/systemd/example.conf DESTINATION /etc/corvid-server
    COMPONENT server)
install(FILES ${corvid_packaging}/systemd/images-elsewhere.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/corvid-server/systemd COMPONENT server)

set(CORVID_MAINTAINER "Corvid Serial Drive Server maintainers <maintainers@corvid-server.org>"
    CACHE STRING "The package's maintainer, as \"Name <address>\"")
# The copyright and a changelog, as every Debian package has them, in each package's own
# folder; the changelog names the source both are built from. Its date is the configure
# time's, or SOURCE_DATE_EPOCH's for a reproducible build.
string(TIMESTAMP corvid_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${corvid_packaging}/debian/changelog.in
    ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(corvid_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${corvid_packaging}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvid-server COMPONENT server)
install(FILES ${corvid_packaging}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvid-server-window COMPONENT window)

set(CPACK_PACKAGE_NAME corvid-server)
set(CPACK_PACKAGE_VENDOR "Corvid Serial Drive Server developers")
set(CPACK_PACKAGE_CONTACT "${CORVID_MAINTAINER}")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL server window)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs go in stripped; their debug symbols go into a package of their own per package
# (corvid-server-dbgsym, corvid-server-window-dbgsym, as .ddeb), found by the build ids.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each description's first line is its summary.
file(READ ${corvid_packaging}/debian/description CPACK_DEBIAN_SERVER_DESCRIPTION)
file(READ ${corvid_packaging}/debian/description-window CPACK_DEBIAN_WINDOW_DESCRIPTION)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME corvid-server)
# useradd and usermod for the service's user.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "corvid-server-window, systemd, udev")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${corvid_packaging}/debian/postinst
    ${corvid_packaging}/debian/postrm ${corvid_packaging}/debian/conffiles)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME corvid-server-window)
# The window's command line is the console program's, which hands the window over to it.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "corvid-server (= ${PROJECT_VERSION})")

# A cross-build packs for its target: the architecture the toolchain names, the target's
# binutils for the debug symbols, and dpkg-shlibdeps told the host architecture.
if(CMAKE_CROSSCOMPILING)
    if(NOT CORVID_DEB_ARCH)
        message(FATAL_ERROR "a cross-build for Linux needs CORVID_DEB_ARCH (the Debian "
            "architecture) from its toolchain file")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVID_DEB_ARCH})
    set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
    set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_host_arch.cmake)
endif()
include(CPack)
