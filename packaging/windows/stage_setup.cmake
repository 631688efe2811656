# Lays out what the installer takes from the build (cmake -P, from the target package-setup): the
# program and the helper stripped of their debugging information (the build keeps it) in STAGE, and
# the licences folder: the project's licence, the licences the build left in <build>/licenses (the
# WebView2 SDK's) and, when the build has an AirPlay runtime, the offer of its source. Stops when the
# WebView2 loader is missing: an installer without it would install a program that cannot open its
# window.
if(NOT EXISTS ${LOADER})
  message(FATAL_ERROR "package-setup: ${LOADER} is missing; the Windows build restores the WebView2 SDK and leaves it there")
endif()
file(MAKE_DIRECTORY ${STAGE})
foreach(binary ${PROGRAM} ${HELPER})
  get_filename_component(name ${binary} NAME)
  execute_process(COMMAND ${STRIP} --strip-debug -o ${STAGE}/${name} ${binary} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(REMOVE_RECURSE ${LICENSES})
file(MAKE_DIRECTORY ${LICENSES})
file(COPY ${PROJECT_LICENSE} DESTINATION ${LICENSES})
if(IS_DIRECTORY ${BUILD_LICENSES})
  file(COPY ${BUILD_LICENSES}/ DESTINATION ${LICENSES})
endif()
if(EXISTS ${RUNTIME}/bin/uxplay.exe)
  file(COPY ${SOURCE_OFFER} DESTINATION ${LICENSES})
endif()
