# Shared precompiled headers. Most of the time a test program's compile takes goes to the same Qt,
# GoogleTest and standard headers; each group below has them parsed once per build and its
# targets reuse the result (REUSE_FROM).
#
#   update_pch_owner(<owner> LIBS <libs...> HEADERS <headers...>)
#       an object library whose only job is to precompile <headers> with the compile flags that
#       <libs> bring (Qt module macros, -fPIC, ...)
#   update_use_pch(<owner> <targets...>)
#       the C++ sources of <targets> start from <owner>'s precompiled headers
#
# A reusing target must be compiled as its owner is: same -fPIC, same build type and sanitizers,
# and every macro the owner has (clang refuses the header otherwise; GCC silently parses the
# headers again when a macro the headers test differs, which -Winvalid-pch shows). So an owner
# carries only what each target of its group has; a target may add macros the headers do not
# look at.
#
# The precompiled headers make whatever they hold visible to every source of the group: building
# once with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON shows a source that lacks an #include.

function(update_pch_owner owner)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  # A source of its own, so that the library has a C++ compile to make the header for.
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/${owner}.cpp)
  file(CONFIGURE OUTPUT ${_source} CONTENT "// Only the precompiled headers of ${owner} are used.\n")
  add_library(${owner} OBJECT ${_source})
  target_link_libraries(${owner} PRIVATE ${P_LIBS})
  set_target_properties(${owner} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  list(TRANSFORM P_HEADERS PREPEND "$<$<COMPILE_LANGUAGE:CXX>:" OUTPUT_VARIABLE _headers)
  list(TRANSFORM _headers APPEND ">")
  target_precompile_headers(${owner} PRIVATE ${_headers})
endfunction()

function(update_use_pch owner)
  foreach(_target ${ARGN})
    target_precompile_headers(${_target} REUSE_FROM ${owner})
  endforeach()
endfunction()

# update_build_tree_settings(<dir>): for the programs and static libraries defined in <dir> and
# below,
# - those without precompiled headers that link the updater's core (directly or through the
#   end-to-end libraries) take the Qt ones: update_pch_qttest where they link Qt Test too, else
#   update_pch_qt. Either way such a target has every Qt module macro its owner has.
# - the file AUTOMOC collects the moc output of a target's headers in is compiled without them:
#   in a test or driver it is nearly always empty, and loading the precompiled headers would
#   cost more than it saves. (updatecore's, which holds the moc output of the whole library,
#   keeps them.)
# - a target that links no Qt at all has no AUTOMOC: there is nothing for moc to see there.
function(update_build_tree_settings dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|MODULE_LIBRARY)$" OR _target MATCHES "^update_pch_")
      continue()
    endif()
    _update_links_qt(${_target} _qt)
    if(NOT _qt)
      set_target_properties(${_target} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
      continue()
    endif()
    get_target_property(_reuse ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(_own ${_target} PRECOMPILE_HEADERS)
    if(NOT _reuse AND NOT _own)
      get_target_property(_libs ${_target} LINK_LIBRARIES)
      set(_core OFF)
      set(_test OFF)
      foreach(_lib ${_libs})
        if(_lib MATCHES "^(updatecore|e2erelease|e2eharness)$")
          set(_core ON)
        endif()
        if(_lib MATCHES "^(Qt5::Test|testsupport_qt|e2eharness)$")
          set(_test ON)
        endif()
      endforeach()
      if(_core AND _test AND TARGET update_pch_qttest)
        set(_reuse update_pch_qttest)
      elseif(_core AND TARGET update_pch_qt)
        set(_reuse update_pch_qt)
      endif()
      if(_reuse)
        update_use_pch(${_reuse} ${_target})
      endif()
    endif()
    get_target_property(_automoc ${_target} AUTOMOC)
    if(_reuse AND _automoc AND NOT _target STREQUAL "updatecore")
      get_target_property(_bin ${_target} BINARY_DIR)
      set_property(SOURCE ${_bin}/${_target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${_target}
        PROPERTY SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    update_build_tree_settings(${_subdir})
  endforeach()
endfunction()

# Whether <target> links a Qt module, directly or through the libraries it links.
function(_update_links_qt target out)
  get_property(_known GLOBAL PROPERTY _update_links_qt_${target} SET)
  if(_known)
    get_property(_result GLOBAL PROPERTY _update_links_qt_${target})
    set(${out} ${_result} PARENT_SCOPE)
    return()
  endif()
  set(_result OFF)
  get_target_property(_imported ${target} IMPORTED)
  if(target MATCHES "^Qt5::")
    set(_result ON)
  else()
    set(_libs "")
    if(NOT _imported)
      get_target_property(_libs ${target} LINK_LIBRARIES)
    endif()
    get_target_property(_interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(_lib ${_libs} ${_interface})
      if(TARGET ${_lib})
        _update_links_qt(${_lib} _lib_qt)
        if(_lib_qt)
          set(_result ON)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _update_links_qt_${target} ${_result})
  set(${out} ${_result} PARENT_SCOPE)
endfunction()
