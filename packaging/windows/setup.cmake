# Tavrin-Setup-<version>.exe with NSIS (makensis, Debian's nsis package), from tavrin.nsi. The
# installer carries the program, its assets, WebView2Loader.dll (from the WebView2 SDK, beside the
# program in the build folder), the AirPlay runtime folder when the build has one, and the
# licences: the project's, the SDK's (<build>/licenses) and the AirPlay server's with its source
# offer. tavrin-setup-helper.exe runs its elevated steps with the program's own definitions.
add_executable(tavrin-setup-helper windows/setup_helper.cpp windows/folder_access.cpp)
target_link_libraries(tavrin-setup-helper PRIVATE vistrel_integration vistrel_platform advapi32)
target_link_options(tavrin-setup-helper PRIVATE -municode)
include(windows/tool_resources.cmake)
vistrel_tool_resources(tavrin-setup-helper tavrin-setup-helper ${PROJECT_VERSION} "Tavrin 安装助手")

set(VISTREL_WEBVIEW2_LOADER ${PROJECT_BINARY_DIR}/WebView2Loader.dll CACHE FILEPATH
    "WebView2Loader.dll that the installer carries")
set(VISTREL_SETUP_PUBLISHER "Vistrel Receiver developers" CACHE STRING "Publisher the installer names")

# The licences folder as it ships, laid out at build time (the SDK's appear once it is restored).
set(licenses ${CMAKE_CURRENT_BINARY_DIR}/windows/licenses)
set(stage ${CMAKE_CURRENT_BINARY_DIR}/windows/stage)
set(runtime ${PROJECT_BINARY_DIR}/airplay-runtime)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/airplay-source-offer.txt.in
               ${CMAKE_CURRENT_BINARY_DIR}/windows/airplay-source-offer.txt @ONLY)

find_program(VISTREL_MAKENSIS makensis)
if(NOT VISTREL_MAKENSIS)
  add_custom_target(package-setup COMMAND ${CMAKE_COMMAND} -E echo "makensis is missing: scripts/install-deps.sh windows"
                    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()
add_custom_target(package-setup
  COMMAND ${CMAKE_COMMAND} -DLICENSES=${licenses} -DBUILD_LICENSES=${PROJECT_BINARY_DIR}/licenses
          -DPROJECT_LICENSE=${CMAKE_CURRENT_SOURCE_DIR}/licenses/Tavrin.txt -DRUNTIME=${runtime}
          -DSOURCE_OFFER=${CMAKE_CURRENT_BINARY_DIR}/windows/airplay-source-offer.txt
          -DLOADER=${VISTREL_WEBVIEW2_LOADER} -DSTRIP=${CMAKE_STRIP} -DSTAGE=${stage}
          -DPROGRAM=$<TARGET_FILE:vistrel-receiver> -DHELPER=$<TARGET_FILE:tavrin-setup-helper>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/stage_setup.cmake
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VISTREL_PACKAGE_OUTPUT_DIR}
  COMMAND ${VISTREL_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
          -DOUTPUT_FILE=${VISTREL_SETUP_FILE} -DPROGRAM=${stage}/$<TARGET_FILE_NAME:vistrel-receiver>
          -DLOADER=${VISTREL_WEBVIEW2_LOADER} -DASSETS_DIR=${PROJECT_SOURCE_DIR}/assets -DLICENSES=${licenses}
          -DHELPER=${stage}/$<TARGET_FILE_NAME:tavrin-setup-helper> -DPUBLISHER=${VISTREL_SETUP_PUBLISHER}
          -DAIRPLAY_RUNTIME=${runtime} -DWINDOW_CLASS=${VISTREL_WINDOW_CLASS}
          -DINSTANCE_MUTEX=${VISTREL_INSTANCE_MUTEX}
          ${CMAKE_CURRENT_SOURCE_DIR}/windows/tavrin.nsi
  DEPENDS vistrel-receiver tavrin-setup-helper
  VERBATIM)
