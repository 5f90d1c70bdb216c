# Writes OUTPUT, a C++ file defining the bytes of INPUT as corvid::control::NAME and its size
# as NAME##Size, and the SHA-256 (hex) of the page's one inline script and one inline style
# as NAME##ScriptSha256 and NAME##StyleSha256, for its content security policy. Run with
# cmake -P at build time, so an edit of INPUT rebuilds it.
file(READ "${INPUT}" text)
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX MATCH "<script>(.*)</script>" ignored "${text}")
string(SHA256 script_sha "${CMAKE_MATCH_1}")
string(REGEX MATCH "<style>(.*)</style>" ignored "${text}")
string(SHA256 style_sha "${CMAKE_MATCH_1}")
file(WRITE "${OUTPUT}" "// Made from ${INPUT} by embed_file.cmake.\n"
    "#include <cstddef>\n\nnamespace corvid::control {\n"
    "extern const unsigned char ${NAME}[] = {${bytes}};\n"
    "extern const std::size_t ${NAME}Size = sizeof(${NAME});\n"
    "extern const char ${NAME}ScriptSha256[] = \"${script_sha}\";\n"
    "extern const char ${NAME}StyleSha256[] = \"${style_sha}\";\n}\n")
