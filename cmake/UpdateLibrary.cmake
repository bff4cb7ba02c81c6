# update_glob_library(<name> <dir>): a static library of every .cpp in <dir>, its headers public.
# A directory whose component has not been written yet gives an interface target instead, so
# that the tree and its dependencies stand from the first commit.
function(update_glob_library name dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${dir})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir})
  endif()
endfunction()

# update_link(<name> ...): target_link_libraries that works for both kinds of target above;
# every dependency is public so that users of the library get what its headers need.
function(update_link name)
  get_target_property(_type ${name} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()
