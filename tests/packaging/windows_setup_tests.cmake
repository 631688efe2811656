# Tavrin-Setup.exe under Wine, in a prefix of its own: built by a first test (fixture), then
# installed, checked, installed again over itself and uninstalled (windows_setup_test.sh). The
# program runs from Program Files inside a network namespace (it binds the receiver's ports) on a
# virtual X display; netsh.exe and schtasks.exe are stand-ins in the prefix's System32.
# The probe reads and sets access lists, holds the program's mutex and reads resources in the prefix.
add_executable(vistrel-setup-probe setup_probe.cpp)
target_link_options(vistrel-setup-probe PRIVATE -municode)
target_link_libraries(vistrel-setup-probe PRIVATE version)
set_property(GLOBAL APPEND PROPERTY VISTREL_UNIT_TEST_TARGETS vistrel-fake-tool vistrel-setup-probe)

add_test(NAME setup_package COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target package-setup)
set_tests_properties(setup_package PROPERTIES FIXTURES_SETUP windows_setup LABELS "wine;package" TIMEOUT 600)

include(${PROJECT_SOURCE_DIR}/tests/netns/netns.cmake)
vistrel_add_netns_test(setup_under_wine LINKS wlan0=192.168.1.20/24
  COMMAND xvfb-run -a -s "-screen 0 1400x900x24" ${CMAKE_CURRENT_SOURCE_DIR}/windows_setup_test.sh
          ${VISTREL_SETUP_FILE} $<TARGET_FILE:vistrel-fake-tool> $<TARGET_FILE:vistrel-setup-probe>
          ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
          ${CMAKE_BINARY_DIR}/wineprefix-setup
  LABELS "wine;gui;package")
set_tests_properties(setup_under_wine PROPERTIES FIXTURES_REQUIRED windows_setup TIMEOUT 900)

# How the installer reads a folder's rights, and what the shared folder's rights let one account
# do to another's files.
vistrel_add_test(setup_folder_access_test SOURCES folder_access_test.cpp
                 ${PROJECT_SOURCE_DIR}/packaging/windows/folder_access.cpp LIBS vistrel_platform advapi32)

# The version resources and manifests of the receiver, the setup helper, the sender simulator and
# the AirPlay server (built by scripts/build-airplay-windows.sh before the tests run).
add_test(NAME setup_resources
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows_resources_test.sh ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
          ${CMAKE_BINARY_DIR}/wineprefix $<TARGET_FILE:vistrel-setup-probe> ${PROJECT_VERSION}
          $<TARGET_FILE:vistrel-receiver> $<TARGET_FILE:tavrin-setup-helper> $<TARGET_FILE:vistrel-sender>
          ${CMAKE_BINARY_DIR}/airplay-runtime/bin/uxplay.exe)
set_tests_properties(setup_resources PROPERTIES LABELS "wine;package" TIMEOUT 300)
