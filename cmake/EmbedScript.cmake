# Writes OUT as a C++ file defining `const std::string_view SYMBOL` holding the bytes of INPUTS.
# Bytes are written as hex escapes so that any content (UTF-8, binary) survives.
set(body "")
foreach(input ${INPUTS})
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_len "${hex_len} / 2")
  string(APPEND body "  \"${escaped}\"\n")
endforeach()
file(WRITE ${OUT}.new "#include <string_view>\nextern const std::string_view ${SYMBOL};\nstatic const char ${SYMBOL}_data[] =\n${body}  \"\";\nconst std::string_view ${SYMBOL}(${SYMBOL}_data, sizeof(${SYMBOL}_data) - 1);\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
