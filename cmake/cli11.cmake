# CLI11, header-only, parses every program's command line.
if(CMAKE_CROSSCOMPILING)
    # The host's package serves a cross-build too; only its own folder goes on the include
    # path, never the host's /usr/include as a whole.
    find_path(corvid_cli11_root CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cli11)
    file(CREATE_LINK ${corvid_cli11_root}/CLI ${CMAKE_BINARY_DIR}/cli11/CLI SYMBOLIC)
    add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
    target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cli11)
else()
    find_package(CLI11 CONFIG REQUIRED)
endif()
