# Stamps the commit and the build time into a generated source at configure time.
find_package(Git QUIET)
set(QX_BUILD_COMMIT "dev")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(QX_BUILD_COMMIT "${_commit}")
  endif()
endif()
string(TIMESTAMP QX_BUILD_TIME "%Y-%m-%dT%H:%M:%S+00:00" UTC)
set(QX_BUILD_HAS_TROJAN "yes")
set(QX_COMPILER_VERSION "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
