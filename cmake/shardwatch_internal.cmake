# shardwatch_internal: the tree's internal headers, for code built inside the
# tree only (the library's objects, the unit tests, the fuzz library): the
# core's (src/) and the image layer's (platform/ix/), next to the public ones
# by their bare names. Include directories only, no library: the unit tests
# link it with shardwatch_static, the fuzz build with its own instrumented
# copy of the sources. Never installed or exported; a host outside the tree
# sees <prefix>/include only.
#
# Included from the root CMakeLists.txt and from fuzz/CMakeLists.txt (which
# can be configured on its own); defined once either way.
if(NOT TARGET shardwatch_internal)
  get_filename_component(SW_INTERNAL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  add_library(shardwatch_internal INTERFACE)
  target_include_directories(shardwatch_internal INTERFACE
    ${SW_INTERNAL_ROOT}/include ${SW_INTERNAL_ROOT}/include/shardwatch ${SW_INTERNAL_ROOT}/src
    ${SW_INTERNAL_ROOT}/platform/ix)
endif()
