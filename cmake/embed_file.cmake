# Writes OUTPUT, a C++ file defining the bytes of INPUT as corvid::control::NAME and its size
# as NAME##Size. Run with cmake -P at build time, so an edit of INPUT rebuilds it.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}" "// Made from ${INPUT} by embed_file.cmake.\n"
    "#include <cstddef>\n\nnamespace corvid::control {\n"
    "extern const unsigned char ${NAME}[] = {${bytes}};\n"
    "extern const std::size_t ${NAME}Size = sizeof(${NAME});\n}\n")
