# The Windows build's settings, included by the top-level CMakeLists.txt on WIN32.

# Static C and C++ runtimes and winpthread: the executables import only system DLLs
# (tests/win32/check_imports.sh checks it).
add_link_options(-static -static-libgcc -static-libstdc++)

if(CMAKE_CROSSCOMPILING)
    # Tests run under Wine, in a prefix of this build's own.
    set(CORVID_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH
        "The Wine prefix the cross-built tests run in")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
        @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        WORLD_READ WORLD_EXECUTE)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
    endif()
endif()

if(CORVID_BUILD_TESTS AND NOT TARGET GTest::gtest)
    if(CMAKE_CROSSCOMPILING AND NOT EXISTS /usr/src/googletest/CMakeLists.txt)
        message(FATAL_ERROR "The Windows tests need GoogleTest's source in /usr/src/googletest "
            "(Debian package googletest; tools/setup.sh installs it)")
    elseif(CMAKE_CROSSCOMPILING)
        # GoogleTest built with this compiler from Debian's source package (googletest).
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
            SYSTEM)
        if(NOT TARGET GTest::gtest)
            add_library(GTest::gtest ALIAS gtest)
            add_library(GTest::gtest_main ALIAS gtest_main)
        endif()
    endif()
endif()

# Tests are listed under Wine when CTest runs, not after each link: the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Every test of this build runs under Wine: label them all `wine`.
if(CMAKE_CROSSCOMPILING)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY LABELS wine)
endif()
