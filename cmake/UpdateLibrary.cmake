# update_glob_library(<name> <dir> [LIBS <libs...>]): a static library of every .cpp in <dir>.
# Its headers and its dependencies are public, so that users of the library get what its
# headers need.
function(update_glob_library name dir)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${dir})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
