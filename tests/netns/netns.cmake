# vistrel_add_netns_test(NAME [LINKS NAME=ADDR/PREFIX ...] [NO_CARRIER NAME ...] [DEFAULT_ROUTE]
#                        COMMAND program args... [LABELS ...])
# Registers a CTest test that runs COMMAND inside a network namespace of its own (run-in-netns).
# Without root the launcher exits 77 and CTest reports the test as skipped.
set(VISTREL_RUN_IN_NETNS ${CMAKE_CURRENT_LIST_DIR}/run-in-netns)

function(vistrel_add_netns_test name)
  cmake_parse_arguments(ARG "DEFAULT_ROUTE" "" "LINKS;NO_CARRIER;COMMAND;LABELS" ${ARGN})
  set(launcher ${VISTREL_RUN_IN_NETNS})
  foreach(link IN LISTS ARG_LINKS)
    list(APPEND launcher --link ${link})
  endforeach()
  foreach(link IN LISTS ARG_NO_CARRIER)
    list(APPEND launcher --no-carrier ${link})
  endforeach()
  if(ARG_DEFAULT_ROUTE)
    list(APPEND launcher --default-route)
  endif()
  add_test(NAME ${name} COMMAND ${launcher} -- ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "netns;${ARG_LABELS}")
endfunction()
