# vistrel_module_headers(target module): `target`, and whatever links it, may include "<module>/..."
# and nothing else of src/. Each module's include root holds only a link to its own folder, so a
# module sees the headers of itself and of the modules it links (lower layers), and an include of
# a higher module fails to compile where it is written.
function(vistrel_module_headers target module)
  set(root ${PROJECT_BINARY_DIR}/module_headers/${module})
  if(NOT IS_SYMLINK ${root}/${module})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${module} ${root}/${module} RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      # No symbolic links on this file system: the whole tree is visible, scripts/check_layers.sh
      # (a test) still finds a wrong include.
      message(STATUS "Module headers: no symbolic links here (${linked}); layer includes unchecked by the compiler")
      target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
      return()
    endif()
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
