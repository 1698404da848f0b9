# The allowed include order of src/, written down once. Layers run from the
# bottom up; a folder is named by the first part of its include path
# ("shell/plugins/opener.h" belongs to "shell"). A file may include headers
# of its own folder and of any folder in a lower layer. Only the folders of
# the subsystem layer may include one another (the start-up and workspace
# initialisation call every subsystem's hooks). main.cpp stands above all.
#
# The build runs talix_check_layers() on every build (target
# talix_layer_check), so an upward include fails the build where it is made.
cmake_policy(VERSION 3.25)
set(TALIX_LAYERS
  "base"
  "crypto storage process net"
  "host_process common"
  "keyring"
  "dispatcher"
  "*"
  "shell")
set(TALIX_SUBSYSTEM_LAYER "*")

# Index of the layer holding <folder>; folders not named are subsystems.
function(_talix_layer_of folder out)
  set(_index 0)
  set(_subsystems -1)
  foreach(_layer IN LISTS TALIX_LAYERS)
    if(_layer STREQUAL TALIX_SUBSYSTEM_LAYER)
      set(_subsystems ${_index})
    else()
      string(REPLACE " " ";" _members "${_layer}")
      if(folder IN_LIST _members)
        set(${out} ${_index} PARENT_SCOPE)
        return()
      endif()
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()
  set(${out} ${_subsystems} PARENT_SCOPE)
endfunction()

function(talix_check_layers src_dir)
  file(GLOB _folders LIST_DIRECTORIES true RELATIVE "${src_dir}" "${src_dir}/*")
  set(_known "")
  foreach(_f IN LISTS _folders)
    if(IS_DIRECTORY "${src_dir}/${_f}")
      list(APPEND _known "${_f}")
    endif()
  endforeach()
  _talix_layer_of("*" _subsystem_index)
  file(GLOB_RECURSE _files RELATIVE "${src_dir}" "${src_dir}/*.h" "${src_dir}/*.cpp")
  set(_violations "")
  foreach(_file IN LISTS _files)
    string(FIND "${_file}" "/" _slash)
    if(_slash EQUAL -1)
      continue()  # main.cpp: the program may include anything
    endif()
    string(SUBSTRING "${_file}" 0 ${_slash} _own)
    _talix_layer_of("${_own}" _own_layer)
    file(STRINGS "${src_dir}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_0-9]+/")
    foreach(_line IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_0-9]+)/.*" "\\1" _target "${_line}")
      if(_target STREQUAL _own OR NOT _target IN_LIST _known)
        continue()
      endif()
      _talix_layer_of("${_target}" _target_layer)
      if(_target_layer LESS _own_layer)
        continue()
      endif()
      if(_target_layer EQUAL _own_layer AND _own_layer EQUAL _subsystem_index)
        continue()
      endif()
      string(STRIP "${_line}" _line)
      list(APPEND _violations "  src/${_file}: ${_line} (${_own} may not include ${_target})")
    endforeach()
  endforeach()
  if(_violations)
    list(JOIN _violations "\n" _text)
    message(FATAL_ERROR "Include order broken (see cmake/TalixLayers.cmake):\n${_text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  talix_check_layers("${TALIX_SRC_DIR}")
endif()
