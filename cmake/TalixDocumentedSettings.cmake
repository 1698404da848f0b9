# Every environment setting the program reads is named on the developers'
# page. A setting is a "TALIX_..." text literal in the sources (C++ and the
# Python the program runs), whichever way it reaches getenv: inline, through
# a named constant or a table row. Three kinds of such literals are not
# settings and are left out by rule, not by a list of names:
#   - the names of keyring items, all listed for the wipe in
#     app_wipe/keyring_entries.cpp;
#   - names only ever given to children (command.env("...") and
#     command.env_remove("..."), never getenv);
#   - prefixes (a name that ends in "_") and the folder name "TALIX_OS".
#
#   cmake -DTALIX_SRC_DIR=<src> -DTALIX_PAGE=<developers.md> -P TalixDocumentedSettings.cmake
cmake_policy(VERSION 3.25)

if(NOT TALIX_SRC_DIR OR NOT TALIX_PAGE)
  message(FATAL_ERROR "TalixDocumentedSettings.cmake needs -DTALIX_SRC_DIR and -DTALIX_PAGE")
endif()

file(GLOB_RECURSE _sources "${TALIX_SRC_DIR}/*.cpp" "${TALIX_SRC_DIR}/*.h" "${TALIX_SRC_DIR}/*.py")
set(_names "")
set(_given_to_children "")
foreach(_file IN LISTS _sources)
  file(READ "${_file}" _text)
  string(REGEX MATCHALL "\"TALIX_[A-Z0-9_]+\"" _found "${_text}")
  foreach(_literal IN LISTS _found)
    string(REPLACE "\"" "" _name "${_literal}")
    list(APPEND _names "${_name}")
  endforeach()
  # Occurrences as a child's environment, counted per name below.
  string(REGEX MATCHALL "[.>]env(_remove)?\\(\"TALIX_[A-Z0-9_]+\"" _child "${_text}")
  foreach(_literal IN LISTS _child)
    string(REGEX REPLACE ".*\"(TALIX_[A-Z0-9_]+)\"" "\\1" _name "${_literal}")
    list(APPEND _given_to_children "${_name}")
  endforeach()
endforeach()

set(_keyring_items "")
if(EXISTS "${TALIX_SRC_DIR}/app_wipe/keyring_entries.cpp")
  file(READ "${TALIX_SRC_DIR}/app_wipe/keyring_entries.cpp" _text)
  string(REGEX MATCHALL "\"TALIX_[A-Z0-9_]+\"" _found "${_text}")
  foreach(_literal IN LISTS _found)
    string(REPLACE "\"" "" _name "${_literal}")
    list(APPEND _keyring_items "${_name}")
  endforeach()
endif()

file(READ "${TALIX_PAGE}" _page)
list(REMOVE_DUPLICATES _names)
list(SORT _names)
set(_missing "")
set(_checked 0)
foreach(_name IN LISTS _names)
  if(_name MATCHES "_$" OR _name STREQUAL "TALIX_OS" OR _name IN_LIST _keyring_items)
    continue()
  endif()
  # A name also read by the program appears outside env(...) at least once.
  list(FIND _given_to_children "${_name}" _child_index)
  if(NOT _child_index EQUAL -1)
    set(_all "")
    foreach(_file IN LISTS _sources)
      file(READ "${_file}" _text)
      string(REGEX MATCHALL "\"${_name}\"" _everywhere "${_text}")
      list(APPEND _all ${_everywhere})
    endforeach()
    list(LENGTH _all _total)
    set(_as_child 0)
    foreach(_given IN LISTS _given_to_children)
      if(_given STREQUAL _name)
        math(EXPR _as_child "${_as_child} + 1")
      endif()
    endforeach()
    if(_total EQUAL _as_child)
      continue()
    endif()
  endif()
  math(EXPR _checked "${_checked} + 1")
  string(FIND "${_page}" "`${_name}`" _at)
  if(_at EQUAL -1)
    list(APPEND _missing "${_name}")
  endif()
endforeach()

if(_missing)
  list(JOIN _missing "\n  " _text)
  message(FATAL_ERROR "Settings read but not named on the page:\n  ${_text}\n(the page: ${TALIX_PAGE})")
endif()
message(STATUS "${_checked} settings, each named on ${TALIX_PAGE}")
