# nimbra_embed_text(<target> <symbol> <file>): compiles the bytes of file into
# target as `const std::string_view nimbra::embedded::<symbol>`, so that a
# document the program carries lives in the repository as the data file it is.
# Changing the file re-runs the configuration.
function(nimbra_embed_text target symbol file)
  file(READ ${file} NIMBRA_EMBED_CONTENT)
  string(FIND "${NIMBRA_EMBED_CONTENT}" ")nimbra_embed\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} holds the delimiter of the embedded text")
  endif()
  set(NIMBRA_EMBED_SYMBOL ${symbol})
  file(RELATIVE_PATH NIMBRA_EMBED_SOURCE ${CMAKE_SOURCE_DIR} ${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/embed.cpp.in ${out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  target_sources(${target} PRIVATE ${out})
endfunction()
