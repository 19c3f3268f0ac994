# Script mode: turns one file into a C++ source whose function FUNCTION (in namespace app) returns the
# file's bytes. Usage: cmake -DINPUT=<file> -DOUTPUT=<source> -DFUNCTION=<name> -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  message(FATAL_ERROR "embed: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes per line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.
#include <string_view>

namespace app {
namespace {
const unsigned char kData[${size}] = {
${bytes}
};
}  // namespace
std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kData), sizeof kData}; }
}  // namespace app
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
