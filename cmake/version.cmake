# Writes the build's version header: the project version from CMakeLists.txt, what `git describe`
# says of the checkout, and the build type. Run at every build, it rewrites the header only when
# one of them changed, so that a new commit recompiles one file.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -DBUILD_TYPE=... -P version.cmake
find_package(Git QUIET)
set(commit "unknown")
set(describe "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(commit ${out})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty --abbrev=12
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(describe ${out})
  endif()
endif()
if(NOT BUILD_TYPE)
  set(BUILD_TYPE "unspecified")
endif()
set(text "#pragma once
// Generated at build time by cmake/version.cmake; do not edit.
namespace varno::build_version {
inline constexpr const char* kVersion = \"${VERSION}\";
inline constexpr const char* kCommit = \"${commit}\";
inline constexpr const char* kDescribe = \"${describe}\";
inline constexpr const char* kBuildType = \"${BUILD_TYPE}\";
}  // namespace varno::build_version
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
