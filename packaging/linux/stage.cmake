# CPack pre-build step for the .deb, run on the staged tree: strips the ELF files as Debian's own
# packages are stripped (the build keeps its symbols for crash reports and debugging), and adds the
# AirPlay server's complete corresponding source (GPL-3.0) beside the copyright file.
set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT IS_DIRECTORY ${stage}/lib/tavrin)
  message(FATAL_ERROR "stage.cmake: no staged program in ${stage}")
endif()

find_program(strip_tool strip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${stage}/lib/tavrin/*)
foreach(candidate IN LISTS staged)
  if(IS_SYMLINK ${candidate})
    continue()
  endif()
  file(READ ${candidate} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")  # "\x7fELF"
    continue()
  endif()
  # As dh_strip: shared objects lose what linking does not need, programs all symbols.
  if(candidate MATCHES "\\.so(\\.[0-9]+)*$")
    set(how --strip-unneeded)
  else()
    set(how --strip-all)
  endif()
  execute_process(COMMAND ${strip_tool} ${how} --remove-section=.comment --remove-section=.note ${candidate}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The server's source as built: the unchanged UxPlay tree with our files and patches applied.
set(tarball ${stage}/share/doc/tavrin/uxplay-1.74-vistrel-source.tar.xz)
get_filename_component(source_parent ${CPACK_VISTREL_UXPLAY_SOURCE} DIRECTORY)
execute_process(
  COMMAND tar --create --xz --file ${tarball} --sort=name --owner=0 --group=0 --numeric-owner
          --mtime=@0 --transform=s,^src,uxplay-1.74-vistrel, src
  WORKING_DIRECTORY ${source_parent}
  COMMAND_ERROR_IS_FATAL ANY)
