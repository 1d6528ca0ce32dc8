# Writes a C++ source that holds the bytes of a text file as an array, so a
# text kept in a file of its own (a page script) is part of the program
# without being copied into C++ by hand. Run as
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
# The source defines `std::string_view <ns>::<name>()` over the bytes (no
# terminating zero counted).
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," array "${bytes}")
# One line of the array per line of the text, for compilers and readers alike.
string(REPLACE "'\\x0a'," "'\\x0a',\n    " array "${array}")
file(WRITE "${OUTPUT}.new"
"// Generated from ${INPUT}; do not edit.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
constexpr char kBytes[] = {
    ${array}'\\0'};
}  // namespace

std::string_view ${SYMBOL}() { return std::string_view(kBytes, ${size}); }

}  // namespace ${NAMESPACE}
")
# Only a changed text rewrites the source, so nothing rebuilds needlessly.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
