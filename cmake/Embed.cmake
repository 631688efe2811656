# vistrel_embed_text(OUT_CPP NAME SYMBOL FILES...): joins FILES into one string constant
# `extern const std::string_view SYMBOL` compiled into the binary.
function(vistrel_embed_text out_cpp symbol)
  set(inputs ${ARGN})
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DSYMBOL=${symbol} "-DINPUTS=${inputs}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedScript.cmake
    VERBATIM)
endfunction()
