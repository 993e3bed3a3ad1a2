# Script mode: writes OUT from build_info.cpp.in; the commit comes from git
# when SRC_DIR is a checkout, "dev" otherwise.
set(QX_BUILD_COMMIT "dev")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SRC_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SRC_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(QX_BUILD_COMMIT "${_commit}")
  endif()
endif()
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old MATCHES "BuildCommit = \"${QX_BUILD_COMMIT}\"")
    return()
  endif()
endif()
string(TIMESTAMP QX_BUILD_TIME "%Y-%m-%dT%H:%M:%S+00:00" UTC)
set(QX_BUILD_HAS_TROJAN "yes")
set(QX_COMPILER_VERSION "${TOOLCHAIN}")
configure_file(${SRC_DIR}/cmake/build_info.cpp.in ${OUT} @ONLY)
