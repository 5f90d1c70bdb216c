# Boost's header-only libraries (Beast, Asio, JSON) for the MinGW-w64 build, from Debian's
# package of the host's headers. /usr/include itself cannot go on this compiler's include path
# (its glibc headers would be found before MinGW's own), so a folder of the build holds only a
# link named boost to the host's Boost headers, and that folder is the one on the path.
set(CORVID_BOOST_HEADERS /usr/include/boost CACHE PATH
    "Boost's headers (Debian's libboost-dev) for the Windows build")
if(NOT EXISTS ${CORVID_BOOST_HEADERS}/version.hpp)
    message(FATAL_ERROR "The Windows build needs Boost's headers in ${CORVID_BOOST_HEADERS} "
        "(Debian package libboost1.81-dev; tools/setup.sh installs it)")
endif()
file(STRINGS ${CORVID_BOOST_HEADERS}/version.hpp corvid_boost_version_line
    REGEX "^#define BOOST_VERSION [0-9]+$")
string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+)$" "\\1" corvid_boost_version
    "${corvid_boost_version_line}")
if(NOT corvid_boost_version OR corvid_boost_version LESS 108100)
    message(FATAL_ERROR "The Windows build needs Boost 1.81 or later in ${CORVID_BOOST_HEADERS} "
        "(found \"${corvid_boost_version}\")")
endif()

set(corvid_boost_root ${CMAKE_BINARY_DIR}/boost-headers)
file(MAKE_DIRECTORY ${corvid_boost_root})
file(CREATE_LINK ${CORVID_BOOST_HEADERS} ${corvid_boost_root}/boost SYMBOLIC)

if(NOT TARGET Boost::headers)
    add_library(Boost::headers INTERFACE IMPORTED)
    # A system folder: Boost's own warnings are not ours to fix.
    set_target_properties(Boost::headers PROPERTIES
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${corvid_boost_root}
        INTERFACE_INCLUDE_DIRECTORIES ${corvid_boost_root})
endif()
message(STATUS "Boost ${corvid_boost_version} headers for the Windows build: ${CORVID_BOOST_HEADERS}")
