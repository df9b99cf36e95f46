# Turns text files into C++ functions that answer their exact bytes, so that the program carries the
# very text its tests exercised. Run as a script:
#   cmake -DOUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DENTRIES="<function>=<path>|..." -P embed_text.cmake
set(body "// Generated from the files named below; edit those, not this.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" ENTRIES "${ENTRIES}")
foreach(entry IN LISTS ENTRIES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} function)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(name "${path}" NAME)
  string(APPEND body "\n// ${name}\nstd::string_view ${function}() {\n  static constexpr char text[] = {${bytes} '\\0'};\n"
                     "  return {text, ${size}};\n}\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
