# Writes what the build derives from the command tree: a manual page per command (compressed, as
# Debian keeps them) and the bash, zsh and fish completion scripts, all from the built program
# itself; and the package's changelog.
#   cmake -DVARNO=<program> -DOUT=<folder> -DVERSION=<x.y.z> -DMAINTAINER=<Name <address>>
#         -DSOURCE_DIR=<checkout> -P docs.cmake
file(REMOVE_RECURSE ${OUT}/man1 ${OUT}/completions)
file(MAKE_DIRECTORY ${OUT}/completions)
execute_process(COMMAND ${VARNO} __man-pages ${OUT}/man1 OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "varno __man-pages failed (${rc})")
endif()
# gzip -9n: the best compression, and no name or time in the header, so that two builds of one
# tree give the same bytes.
find_program(GZIP gzip REQUIRED)
file(GLOB pages ${OUT}/man1/*.1)
execute_process(COMMAND ${GZIP} -9nf ${pages} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the manual pages failed (${rc})")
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

# The changelog of a native package, in Debian's format: this version, the commit it was built
# from, signed by the maintainer at the commit's time (SOURCE_DATE_EPOCH, when set, wins).
set(commit "")
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h%n%ct WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" out "${out}")
    list(GET out 0 commit)
    if(epoch STREQUAL "")
      list(GET out 1 epoch)
    endif()
  endif()
endif()
if(NOT epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(commit STREQUAL "")
  set(built "Built from a tree outside git.")
else()
  set(built "Built from commit ${commit}.")
endif()
file(WRITE ${OUT}/changelog
     "varno (${VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${VERSION}. ${built}\n\n"
     " -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND ${GZIP} -9nf ${OUT}/changelog RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed (${rc})")
endif()
