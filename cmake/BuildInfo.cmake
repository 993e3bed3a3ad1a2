# Stamps the source commit and the build time into a generated source. The
# stamp is refreshed at every build, and rewritten only when the commit
# changed, so an unchanged tree does not relink.
set(QX_BUILD_INFO_OUT ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(qx_build_info
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR} -DOUT=${QX_BUILD_INFO_OUT}
          "-DTOOLCHAIN=${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}"
          -P ${CMAKE_SOURCE_DIR}/cmake/GenBuildInfo.cmake
  BYPRODUCTS ${QX_BUILD_INFO_OUT}
  VERBATIM
  COMMENT "Stamping the build identity")
