#pragma once

#include <cstdio>
#include <string>

namespace corvid {

// `corvid-server --new-image FILE --geometry G`: one line on `out` and 0 when created; one
// line on `err` and 1 when the file cannot be made, 2 when the geometry is not understood.
int runNewImage(const std::string& file, const std::string& geometry, std::FILE* out,
                std::FILE* err);
int runNewImage(const std::string& file, const std::string& geometry);

}  // namespace corvid
