# brumlet_embed_file(TARGET INPUT SYMBOL): compiles the bytes of INPUT into
# TARGET as `brumlet::embedded::SYMBOL` (const unsigned char[]; a NUL follows that
# `SYMBOL_size` leaves out). A generated source rather than .incbin, so ccache sees
# every change of the input.
set(BRUMLET_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file_run.cmake)

function(brumlet_embed_file target input symbol)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${BRUMLET_EMBED_SCRIPT}
    DEPENDS ${input} ${BRUMLET_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  # Bytes only: nothing to gain from the target's precompiled header.
  set_source_files_properties(${output} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
