# The Windows server's audio decoder on FFmpeg's static Windows build, under Wine, with packets made
# at test time by Debian's ffmpeg. The libraries are scripts/build-ffmpeg-windows.sh's, which
# scripts/build-airplay-windows.sh runs in <build>/airplay (scripts/test-windows.sh: before this
# tree is configured); found through their pkg-config files as the server's own build finds them.
set(VISTREL_FFMPEG_WINDOWS ${CMAKE_BINARY_DIR}/airplay/ffmpeg-windows CACHE PATH
    "FFmpeg's Windows build (scripts/build-ffmpeg-windows.sh)")
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  set(saved_pkg_config_libdir "$ENV{PKG_CONFIG_LIBDIR}")
  set(ENV{PKG_CONFIG_LIBDIR} ${VISTREL_FFMPEG_WINDOWS}/lib/pkgconfig)
  pkg_check_modules(VISTREL_FFMPEG_WINDOWS_LIBS libavcodec libavutil)
  set(ENV{PKG_CONFIG_LIBDIR} "${saved_pkg_config_libdir}")
endif()
if(NOT VISTREL_FFMPEG_WINDOWS_LIBS_FOUND)
  # Said by a failing test, not left out unseen.
  add_test(NAME ffmpeg_windows_decoders COMMAND sh -c
           "echo 'no FFmpeg for Windows in ${VISTREL_FFMPEG_WINDOWS}: scripts/build-airplay-windows.sh ${CMAKE_BINARY_DIR}, then configure again'; exit 1")
  set_tests_properties(ffmpeg_windows_decoders PROPERTIES LABELS wine)
  return()
endif()
add_executable(vistrel_ffmpeg_windows_check ffmpeg_windows_decoder_check.cpp
               ${PROJECT_SOURCE_DIR}/airplay-server/src/vistrel_audio_decoder.cpp)
# The flags as pkg-config gives them, as the server's build takes them: the libraries lie outside
# the cross toolchain's root, where an imported target would not look.
target_include_directories(vistrel_ffmpeg_windows_check PRIVATE ${PROJECT_SOURCE_DIR}/airplay-server/src
                           ${VISTREL_FFMPEG_WINDOWS_LIBS_INCLUDE_DIRS})
target_link_libraries(vistrel_ffmpeg_windows_check PRIVATE ${VISTREL_FFMPEG_WINDOWS_LIBS_LDFLAGS})
set_property(GLOBAL APPEND PROPERTY VISTREL_UNIT_TEST_TARGETS vistrel_ffmpeg_windows_check)
add_test(NAME ffmpeg_windows_decoders
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ffmpeg_windows_decoder_test.py
                 --check $<TARGET_FILE:vistrel_ffmpeg_windows_check> --wine-run ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh
                 --prefix ${CMAKE_BINARY_DIR}/wineprefix --work ${CMAKE_CURRENT_BINARY_DIR}/ffmpeg-windows-packets)
# With Wine's heap checking, as the other Windows tests.
set_tests_properties(ffmpeg_windows_decoders PROPERTIES LABELS wine TIMEOUT 300
                     ENVIRONMENT VISTREL_WINEDEBUG=warn+heap FAIL_REGULAR_EXPRESSION "warn:heap")
