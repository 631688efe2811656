# vistrel_playfair_library(): the scripted AirPlay client's FairPlay key step (tests, bench). The
# server's own FairPlay decryption, built from its unchanged source as a shared library, tells the
# client which session key the server will derive from the key the client sends. Defines the
# target vistrel_test_playfair once, when the UxPlay source is there.
set(VISTREL_UXPLAY_SOURCE ${PROJECT_SOURCE_DIR}/../shared/third_party/uxplay-1.74 CACHE PATH
    "UxPlay 1.74 source (unchanged), as scripts/build-airplay.sh uses it")

function(vistrel_playfair_library)
  if(TARGET vistrel_test_playfair)
    return()
  endif()
  file(GLOB playfair_sources CONFIGURE_DEPENDS ${VISTREL_UXPLAY_SOURCE}/lib/playfair/*.c)
  if(NOT playfair_sources)
    message(STATUS "no UxPlay source in ${VISTREL_UXPLAY_SOURCE}: no scripted AirPlay mirroring")
    return()
  endif()
  add_library(vistrel_test_playfair SHARED ${playfair_sources})
  # Third-party code as it is: its warnings are not ours to fix.
  target_compile_options(vistrel_test_playfair PRIVATE -w)
  set_target_properties(vistrel_test_playfair PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
