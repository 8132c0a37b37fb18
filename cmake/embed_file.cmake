# cmake -DINPUT=<file> -DOUTPUT=<source> -DNAME=<function> -P embed_file.cmake
# Writes a C++ source whose function security::NAME() returns the bytes of
# INPUT as a std::string_view.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']*',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n#include <string_view>\n\n"
  "namespace security {\nnamespace {\nconst char kImage[${size}] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::string_view ${NAME}() { return std::string_view(kImage, sizeof kImage); }\n\n"
  "}  // namespace security\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
