# Compiles through ccache where it is installed (it is not required), with a cache that hits
# from any checkout of the sources: CI clones into a new folder each time. The launcher below
# sets the cache's base to the source folder, so paths under it are hashed relative to it, and
# leaves the working folder out of the hash; the debug information names the source folder
# "." so that an object from the cache is the same as one compiled here. A launcher given on
# the command line (CMAKE_CXX_COMPILER_LAUNCHER) is used as it is; CORVID_CCACHE=OFF turns the
# cache off, and so does CCACHE_DISABLE=1 in the environment (ccache's own switch).
option(CORVID_CCACHE "Compile through ccache when it is installed" ON)
if(NOT CORVID_CCACHE OR CMAKE_CXX_COMPILER_LAUNCHER OR MSVC)
    return()
endif()
find_program(CORVID_CCACHE_PROGRAM ccache)
if(NOT CORVID_CCACHE_PROGRAM)
    return()
endif()
set(corvid_ccache_launcher ${CMAKE_BINARY_DIR}/ccache-launcher.sh)
file(CONFIGURE OUTPUT ${corvid_ccache_launcher} CONTENT [=[
#!/bin/sh
# Made by cmake/ccache.cmake: the compiler through ccache, with the cache's paths taken
# relative to the source folder.
CCACHE_BASEDIR='@CMAKE_SOURCE_DIR@'
CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR CCACHE_NOHASHDIR
exec '@CORVID_CCACHE_PROGRAM@' "$@"
]=] @ONLY)
file(CHMOD ${corvid_ccache_launcher} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(lang IN ITEMS C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${corvid_ccache_launcher})
endforeach()
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
message(STATUS "Compiling through ccache (${CORVID_CCACHE_PROGRAM})")
