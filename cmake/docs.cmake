# Writes what the build derives from the command tree: a manual page per command and the bash,
# zsh and fish completion scripts, all from the built program itself.
#   cmake -DVARNO=<program> -DOUT=<folder> -P docs.cmake
file(REMOVE_RECURSE ${OUT}/man1 ${OUT}/completions)
file(MAKE_DIRECTORY ${OUT}/completions)
execute_process(COMMAND ${VARNO} __man-pages ${OUT}/man1 OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "varno __man-pages failed (${rc})")
endif()
foreach(pair "bash;varno" "zsh;_varno" "fish;varno.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND ${VARNO} completion ${shell} OUTPUT_FILE ${OUT}/completions/${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "varno completion ${shell} failed (${rc})")
  endif()
endforeach()
