# The tests' own code (tests/ and tests/support/) at -O1 with line tables only (-g1): it
# builds in a third less time than at -O2 -g, and runs as fast where it matters, since what the
# tests exercise (the libraries and the programs) keeps the build's flags. Backtraces, the
# sanitizers' reports included, still name file and line. Both come after the build type's
# flags, so they win. Included by each folder's CMakeLists.txt: it holds for the targets made
# there after it.
if(NOT MSVC)
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>
        $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
