# tavrin_<version>_amd64.deb: the program in /usr/lib/tavrin/ with its resources beside it (it finds
# them beside its own resolved path, so the /usr/bin/tavrin link works), the desktop entry, icons,
# AppStream metadata, manual page and machine-readable copyright. Dependencies come from the
# binaries (dpkg-shlibdeps) plus what WebKitGTK loads at run time, which no binary links.
set(app_id org.vistrel.Tavrin)
set(program_dir lib/tavrin)
set(generated ${CMAKE_CURRENT_BINARY_DIR}/linux)
set(here ${CMAKE_CURRENT_SOURCE_DIR}/linux)

install(TARGETS vistrel-receiver RUNTIME DESTINATION ${program_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION ${program_dir}/assets)
# Built by scripts/build-airplay.sh; the package target refuses to run without it.
# The server in bin/, the rest (licences copied read-only) plain files.
install(DIRECTORY ${PROJECT_BINARY_DIR}/airplay-runtime/ DESTINATION ${program_dir}/airplay-runtime
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        PATTERN .vistrel-build-stamp EXCLUDE
        REGEX "/bin/[^/]+$"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(MAKE_DIRECTORY ${generated})
file(CREATE_LINK ../${program_dir}/vistrel-receiver ${generated}/tavrin SYMBOLIC)
install(FILES ${generated}/tavrin DESTINATION bin)

install(FILES ${here}/${app_id}.desktop DESTINATION share/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${here}/icons/${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${app_id}.png)
endforeach()

# Release date and changelog date: the build's time, or SOURCE_DATE_EPOCH for a reproducible build.
string(TIMESTAMP VISTREL_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VISTREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${here}/${app_id}.metainfo.xml.in ${generated}/${app_id}.metainfo.xml @ONLY)
install(FILES ${generated}/${app_id}.metainfo.xml DESTINATION share/metainfo)

# Debian keeps changelogs and manual pages compressed with gzip -9n (no name, no time stamp).
find_program(VISTREL_GZIP gzip REQUIRED)
configure_file(${here}/changelog.in ${generated}/changelog @ONLY)
function(vistrel_gzip source target)
  execute_process(COMMAND ${VISTREL_GZIP} -9nc ${source} OUTPUT_FILE ${target} COMMAND_ERROR_IS_FATAL ANY)
endfunction()
vistrel_gzip(${generated}/changelog ${generated}/changelog.gz)
vistrel_gzip(${here}/tavrin.1 ${generated}/tavrin.1.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${here}/changelog.in ${here}/tavrin.1)
install(FILES ${generated}/changelog.gz ${here}/copyright DESTINATION share/doc/tavrin)
install(FILES ${generated}/tavrin.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vistrel Receiver developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "wireless screen-cast receiver for Android devices and iPads")
set(CPACK_PACKAGE_DESCRIPTION "Tavrin turns a PC into a screen-cast receiver for meeting rooms and
classrooms. Android tablets and phones find it on the local network and
stream their screen to it; iPads mirror to it with AirPlay through the
bundled UxPlay server. A device is shown only after someone at the PC has
allowed it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${VISTREL_PACKAGE_OUTPUT_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VISTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# WebKitGTK decodes the page's H.264 through GStreamer's libav plugin and plays media with the
# good and bad plugins; the page's Chinese texts need a CJK font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-libav, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Strips the staged binaries and adds the AirPlay server's corresponding source.
set(CPACK_VISTREL_UXPLAY_SOURCE ${PROJECT_BINARY_DIR}/uxplay/src)
set(CPACK_PRE_BUILD_SCRIPTS ${here}/stage.cmake)
include(CPack)

# The runtime is built outside CMake (scripts/build-airplay.sh, which scripts/package.sh runs
# first); a package without it would install a program whose AirPlay half is missing.
add_custom_target(package-deb
  COMMAND test -x ${PROJECT_BINARY_DIR}/airplay-runtime/bin/uxplay -a -d ${CPACK_VISTREL_UXPLAY_SOURCE}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake -G DEB
  DEPENDS vistrel-receiver
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  USES_TERMINAL
  VERBATIM)
