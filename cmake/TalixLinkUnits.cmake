# Shared link units for programs that link most of the project's libraries.
#
# A statically linked test program carries its own copy of every library it
# reaches: some 60 MB a program, a few seconds of linking each, and a build
# tree of 17 GB for about 200 of them. Here each group of libraries that
# depend on one another in a cycle (and each other library alone) becomes one
# shared library made from the static library's own objects, so each
# library's code is linked and stored once and a program holds little more
# than its own files. The objects are compiled once, position-independent,
# for both: the program and the other executables keep linking the static
# libraries.
#
# A program that links a failpoint variant (directly or through a library)
# stays static: it relies on the linker taking the variant's objects before
# the plain library's, which only a static link gives.

# Whether a link item is one of the project's static libraries.
function(_talix_unit_project_library item out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT TARGET "${item}")
    return()
  endif()
  get_target_property(_type ${item} TYPE)
  get_target_property(_imported ${item} IMPORTED)
  if(NOT _type STREQUAL "STATIC_LIBRARY" OR _imported)
    return()
  endif()
  get_target_property(_source_dir ${item} SOURCE_DIR)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${_source_dir}" NORMALIZE _inside)
  if(_inside)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The link items a target names (PUBLIC and PRIVATE), $<LINK_ONLY:> taken off.
function(_talix_unit_link_items target out)
  get_target_property(_items ${target} LINK_LIBRARIES)
  if(NOT _items)
    set(_items "")
  endif()
  list(TRANSFORM _items REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
  set(${out} "${_items}" PARENT_SCOPE)
endfunction()

# talix_link_units(<program>...)
# Links each program that links no failpoint variant through the units that
# hold the project libraries it names. Call once, after every program and
# library is declared and linked.
function(talix_link_units)
  # First the project libraries each program reaches, and which programs
  # reach a failpoint variant.
  set(_programs "")
  set(_closure "")
  foreach(_program IN LISTS ARGN)
    _talix_unit_link_items(${_program} _items)
    set(_reached "")
    set(_work "${_items}")
    set(_static_only FALSE)
    while(_work)
      list(POP_FRONT _work _item)
      if(_item MATCHES "_failpoints")
        set(_static_only TRUE)
        break()
      endif()
      _talix_unit_project_library("${_item}" _is_project)
      if(_is_project AND NOT _item IN_LIST _reached)
        list(APPEND _reached ${_item})
        _talix_unit_link_items(${_item} _more)
        list(APPEND _work ${_more})
      endif()
    endwhile()
    if(NOT _static_only)
      list(APPEND _programs ${_program})
      list(APPEND _closure ${_reached})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _closure)
  list(SORT _closure)
  # The project libraries each library names, and what it reaches through them.
  foreach(_lib IN LISTS _closure)
    _talix_unit_link_items(${_lib} _items)
    set(_deps_${_lib} "")
    foreach(_item IN LISTS _items)
      _talix_unit_project_library("${_item}" _is_project)
      if(_is_project)
        list(APPEND _deps_${_lib} ${_item})
      endif()
    endforeach()
  endforeach()
  foreach(_lib IN LISTS _closure)
    set(_reach_${_lib} "")
    set(_work ${_deps_${_lib}})
    while(_work)
      list(POP_FRONT _work _dep)
      if(NOT _dep IN_LIST _reach_${_lib})
        list(APPEND _reach_${_lib} ${_dep})
        list(APPEND _work ${_deps_${_dep}})
      endif()
    endwhile()
  endforeach()
  # A unit per cycle (libraries that reach each other), named after its first
  # member; a library in no cycle is a unit of its own.
  foreach(_lib IN LISTS _closure)
    set(_unit_of_${_lib} "")
  endforeach()
  set(_units "")
  foreach(_lib IN LISTS _closure)
    if(_unit_of_${_lib})
      continue()
    endif()
    set(_unit ${_lib}_unit)
    set(_members_${_unit} ${_lib})
    foreach(_other IN LISTS _reach_${_lib})
      if(NOT _other STREQUAL _lib AND _lib IN_LIST _reach_${_other})
        list(APPEND _members_${_unit} ${_other})
      endif()
    endforeach()
    foreach(_member IN LISTS _members_${_unit})
      set(_unit_of_${_member} ${_unit})
    endforeach()
    list(APPEND _units ${_unit})
  endforeach()
  foreach(_unit IN LISTS _units)
    set(_objects "")
    foreach(_member IN LISTS _members_${_unit})
      list(APPEND _objects $<TARGET_OBJECTS:${_member}>)
    endforeach()
    add_library(${_unit} SHARED ${_objects})
    # One folder for all units: a program's run path then names one folder
    # to search, not one per library.
    set_target_properties(${_unit} PROPERTIES LINKER_LANGUAGE CXX
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/units")
  endforeach()
  foreach(_unit IN LISTS _units)
    foreach(_member IN LISTS _members_${_unit})
      # What the members give the programs that use them.
      foreach(_property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
        set_property(TARGET ${_unit} APPEND PROPERTY INTERFACE_${_property}
          "$<TARGET_PROPERTY:${_member},INTERFACE_${_property}>")
      endforeach()
      set_property(TARGET ${_unit} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
        "$<TARGET_PROPERTY:${_member},INTERFACE_SYSTEM_INCLUDE_DIRECTORIES>")
      _talix_unit_link_items(${_member} _items)
      foreach(_item IN LISTS _items)
        _talix_unit_project_library("${_item}" _is_project)
        if(NOT _is_project)
          target_link_libraries(${_unit} PUBLIC ${_item})
        elseif(NOT _unit_of_${_item} STREQUAL _unit)
          target_link_libraries(${_unit} PUBLIC ${_unit_of_${_item}})
        endif()
      endforeach()
    endforeach()
  endforeach()
  # Each program names the units instead of the libraries.
  foreach(_program IN LISTS _programs)
    _talix_unit_link_items(${_program} _items)
    set(_linked "")
    foreach(_item IN LISTS _items)
      _talix_unit_project_library("${_item}" _is_project)
      if(_is_project)
        list(APPEND _linked ${_unit_of_${_item}})
      else()
        list(APPEND _linked ${_item})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _linked)
    set_property(TARGET ${_program} PROPERTY LINK_LIBRARIES "${_linked}")
  endforeach()
endfunction()
