# The version resource and application manifest of Tavrin's helper programs (the setup helper,
# the sender simulator, the AirPlay server), like the receiver's own (src/app/vistrel.rc.in).
# Included at a directory's top (it turns on the resource compiler there):
#   vistrel_tool_resources(TARGET NAME VERSION DESCRIPTION)
# NAME: the executable's name without ".exe"; VERSION: x.y.z; DESCRIPTION: Chinese, shown by
# Explorer.
enable_language(RC)
set(VISTREL_TOOL_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vistrel_tool_resources target name version description)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" matched "${version}")
  if(NOT matched)
    message(FATAL_ERROR "vistrel_tool_resources: ${version} is not x.y.z")
  endif()
  set(TOOL_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(TOOL_VERSION_MINOR ${CMAKE_MATCH_2})
  set(TOOL_VERSION_PATCH ${CMAKE_MATCH_3})
  set(TOOL_VERSION ${version})
  set(TOOL_NAME ${name})
  set(TOOL_DESCRIPTION ${description})
  set(TOOL_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
  configure_file(${VISTREL_TOOL_RESOURCE_DIR}/tool.manifest.in ${TOOL_MANIFEST} @ONLY)
  configure_file(${VISTREL_TOOL_RESOURCE_DIR}/tool.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
endfunction()
