# Cross-builds the Windows program on Linux with MinGW-w64 (Debian's g++-mingw-w64-x86-64-posix,
# whose -posix compilers carry std::thread). Executables run under Wine for the tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(corvid_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${corvid_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${corvid_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${corvid_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${corvid_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The top-level CMakeLists.txt runs the test executables through Wine (cmake/wine-run.sh.in).
