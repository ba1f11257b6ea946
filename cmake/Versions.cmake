# The pinned tool versions of cmake/versions.env, as VIRELANTIX_<NAME>
# variables (e.g. VIRELANTIX_OPA_VERSION). Editing the file reconfigures.
set(_versions_file ${CMAKE_CURRENT_LIST_DIR}/versions.env)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_versions_file})
file(STRINGS ${_versions_file} _versions REGEX "^[A-Z_][A-Z0-9_]*=")
foreach(_line IN LISTS _versions)
  string(REGEX MATCH "^([A-Z_][A-Z0-9_]*)=(.*)$" _ "${_line}")
  set(VIRELANTIX_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
