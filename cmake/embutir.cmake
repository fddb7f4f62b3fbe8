# cmake -DENTRADA=file -DSAIDA=file.cpp -DSIMBOLO=name -DNAMESPACE=ns -P embutir.cmake
# Writes a C++ source holding the file's bytes as a std::string_view.
file(READ "${ENTRADA}" conteudo HEX)
string(LENGTH "${conteudo}" n)
math(EXPR tamanho "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${conteudo}")
file(WRITE "${SAIDA}.tmp"
"// Generated from ${ENTRADA}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr char kBytes[] = {\n  ${bytes}'\\0'};\n}  // namespace\nstd::string_view ${SIMBOLO}() { return {kBytes, ${tamanho}}; }\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${SAIDA}.tmp" "${SAIDA}")
