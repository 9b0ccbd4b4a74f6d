# cmake -DSOURCE_DIR=<repository root> -P no-conflict-markers.cmake
#
# Fails, naming file and line, when a source, page, build or script file still holds the
# markers an unfinished merge leaves ("<<<<<<< ", ">>>>>>> "): a page style sheet once
# shipped with them and lost the rules between them.

cmake_policy(SET CMP0009 NEW) # symbolic links are not followed

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR must name the repository root")
endif()

set(_patterns)
foreach(_ext IN ITEMS h hpp c cc cpp inc js mjs css html json cmake sh py md txt wat map)
  list(APPEND _patterns "${SOURCE_DIR}/*.${_ext}")
endforeach()
file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}" ${_patterns})
list(FILTER _files EXCLUDE REGEX "^(build|\\.git)/|/node_modules/|^node_modules/")
list(SORT _files)

set(_found 0)
foreach(_file IN LISTS _files)
  file(STRINGS "${SOURCE_DIR}/${_file}" _lines REGEX "^(<<<<<<<|>>>>>>>)( |$)")
  foreach(_line IN LISTS _lines)
    message(NOTICE "${_file}: ${_line}")
    math(EXPR _found "${_found} + 1")
  endforeach()
endforeach()

if(_found GREATER 0)
  message(FATAL_ERROR "${_found} merge conflict marker(s) left in the tree")
endif()
message(STATUS "no merge conflict markers in the tree")
