# cmake -DSOURCE_DIR=<repository root> -P library-layering.cmake
#
# Fails, naming file, line and include, when a library includes a header of a library
# above it. Each rule: a folder, then the top-level folders none of its files may name
# in an #include, then (optional) the paths under those folders that are allowed anyway:
# the adapter implements the CLAP interface headers (clap/abi/ and the capabilities
# interface, header-only and below the CLAP deliverable that includes the adapter).

set(_rules
  "platform|engine effects nam storage controller custom hosted plugin standalone vst3 clap tools"
  "engine|controller effects nam custom hosted plugin standalone vst3 clap tools"
  "storage|engine effects nam controller custom hosted plugin standalone vst3 clap tools"
  "nam|engine effects controller custom hosted plugin standalone vst3 clap tools"
  "effects|controller custom hosted plugin standalone vst3 clap tools"
  "custom|controller hosted plugin standalone vst3 clap tools"
  "hosted|controller custom plugin standalone vst3 clap tools"
  "controller|plugin standalone vst3 clap tools"
  "plugin|standalone vst3 clap tools|clap/abi/ clap/ClapProcessorCapabilities.h")

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR must name the repository root")
endif()

set(_violations 0)
foreach(_rule IN LISTS _rules)
  string(REPLACE "|" ";" _parts "${_rule}")
  list(GET _parts 0 _folder)
  list(GET _parts 1 _above)
  set(_allowed "")
  list(LENGTH _parts _part_count)
  if(_part_count GREATER 2)
    list(GET _parts 2 _allowed)
    string(REPLACE " " ";" _allowed "${_allowed}")
  endif()
  string(REPLACE " " "|" _above_pattern "${_above}")
  file(GLOB_RECURSE _files RELATIVE "${SOURCE_DIR}"
       "${SOURCE_DIR}/${_folder}/*.h" "${SOURCE_DIR}/${_folder}/*.hpp" "${SOURCE_DIR}/${_folder}/*.inc"
       "${SOURCE_DIR}/${_folder}/*.c" "${SOURCE_DIR}/${_folder}/*.cc" "${SOURCE_DIR}/${_folder}/*.cpp"
       "${SOURCE_DIR}/${_folder}/*.mm")
  list(SORT _files)
  foreach(_file IN LISTS _files)
    file(STRINGS "${SOURCE_DIR}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<](${_above_pattern})/([^\">]*)[\">]")
        set(_included "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
        set(_exempt FALSE)
        foreach(_prefix IN LISTS _allowed)
          string(FIND "${_included}" "${_prefix}" _at)
          if(_at EQUAL 0)
            set(_exempt TRUE)
          endif()
        endforeach()
        if(_exempt)
          continue()
        endif()
        message(NOTICE "${_file}: includes ${CMAKE_MATCH_1}/${CMAKE_MATCH_2}"
                       " (${_folder}/ lies below ${CMAKE_MATCH_1}/)")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} include(s) reach up to a higher library")
endif()
message(STATUS "every library includes only its own headers and those below it")
