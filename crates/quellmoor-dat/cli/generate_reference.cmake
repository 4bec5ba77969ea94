# Writes the tool's manual page and shell completions from the tool itself,
# so that they list exactly the verbs and options it accepts.
#   cmake -DTOOL=path/to/quellmoor-dat -DOUT=dir -P generate_reference.cmake
file(MAKE_DIRECTORY ${OUT}/man1 ${OUT}/bash ${OUT}/zsh ${OUT}/fish)
function(generate file)
  execute_process(COMMAND ${TOOL} ${ARGN} OUTPUT_FILE ${OUT}/${file}.new RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quellmoor-dat ${ARGN} failed: ${status}")
  endif()
  file(RENAME ${OUT}/${file}.new ${OUT}/${file})
endfunction()
generate(man1/quellmoor-dat.1 help --man)
generate(bash/quellmoor-dat completion bash)
generate(zsh/_quellmoor-dat completion zsh)
generate(fish/quellmoor-dat.fish completion fish)
