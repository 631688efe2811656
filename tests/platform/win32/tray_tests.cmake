# The Windows tray and the taskbar flash: they need windows, which Wine creates only on a display,
# so the whole program runs on an X server of its own with a Wine prefix of its own (Wine's shell,
# which draws the notification area, lives in the prefix and on that display).
add_executable(vistrel_win32_tray_tests ${CMAKE_CURRENT_SOURCE_DIR}/win32/tray_icon_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/win32/flash_test.cpp)
target_link_libraries(vistrel_win32_tray_tests PRIVATE vistrel_platform_desktop vistrel_platform vistrel_core shell32
  GTest::gtest GTest::gtest_main)
target_include_directories(vistrel_win32_tray_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(vistrel_win32_tray_tests PRIVATE VISTREL_ICON_FILE="${PROJECT_SOURCE_DIR}/assets/vistrel.ico")
set_property(GLOBAL APPEND PROPERTY VISTREL_UNIT_TEST_TARGETS vistrel_win32_tray_tests)
add_test(NAME win32_tray_on_desktop
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/tray_on_desktop.sh ${CMAKE_BINARY_DIR}/wineprefix-desktop
          $<TARGET_FILE:vistrel_win32_tray_tests> ${CMAKE_CURRENT_BINARY_DIR}/tray-desktop)
set_tests_properties(win32_tray_on_desktop PROPERTIES LABELS "wine;gui" TIMEOUT 600)
