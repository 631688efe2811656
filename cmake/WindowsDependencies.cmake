# The Windows build's dependencies (cmake/mingw-w64-x86_64.cmake), as targets named like the Linux
# build's, so that the modules' CMake files stay the same:
# - Boost::headers and nlohmann_json::nlohmann_json: Debian's header-only libraries, seen through a
#   staging folder that links only boost/ and nlohmann/, never the rest of the host's /usr/include;
# - ICU::uc: the general-category and White_Space tables of the host's ICU, generated at configure
#   time (cmake/unicode_table_generator.cpp) behind <unicode/uchar.h>;
# - xmllite: an import library made from cmake/xmllite.def where the toolchain has none;
# - GoogleTest built from Debian's sources (/usr/src/googletest);
# - WebView2::headers: the WebView2 SDK from NuGet at its pinned version (scripts/restore-webview2.sh),
#   whose x64 WebView2Loader.dll and licence are laid beside the programs in every build tree.

# windows.h first in every source, with the macros that clash with our names dropped.
add_compile_options("SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/windows_prelude.hpp")

set(VISTREL_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries are")
set(staging ${PROJECT_BINARY_DIR}/windows_deps/include)
file(MAKE_DIRECTORY ${staging})
foreach(library boost nlohmann)
  if(NOT EXISTS ${VISTREL_HOST_INCLUDE}/${library})
    message(FATAL_ERROR "${VISTREL_HOST_INCLUDE}/${library} is missing (scripts/install-deps.sh build)")
  endif()
  if(NOT IS_SYMLINK ${staging}/${library})
    file(CREATE_LINK ${VISTREL_HOST_INCLUDE}/${library} ${staging}/${library} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${staging})
# Boost on Windows: Winsock and its extensions (Asio), BCrypt (the random source of Boost.UUID).
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock bcrypt)
# Boost's own text of a Win32 or Winsock code (an Asio error that never becomes an OsError) from
# FormatMessageW in UTF-8, as OsError's (core/errors.hpp), not in the ANSI code page.
target_compile_definitions(Boost::headers INTERFACE BOOST_SYSTEM_USE_UTF8)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${staging})

# The generator is a host program: built with the host's compiler against the host's ICU.
set(unicode_folder ${PROJECT_BINARY_DIR}/windows_deps/unicode_table)
set(generator_source ${PROJECT_SOURCE_DIR}/cmake/unicode_table_generator.cpp)
find_program(VISTREL_HOST_CXX NAMES c++ g++ REQUIRED)
if(NOT EXISTS ${unicode_folder}/unicode_table.cpp OR ${generator_source} IS_NEWER_THAN ${unicode_folder}/unicode_table.cpp)
  execute_process(
    COMMAND ${VISTREL_HOST_CXX} -std=c++20 -O1 ${generator_source} -licuuc -o ${PROJECT_BINARY_DIR}/windows_deps/unicode_table_generator
    RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "Unable to build the Unicode table generator (needs the host's libicu-dev)")
  endif()
  execute_process(COMMAND ${PROJECT_BINARY_DIR}/windows_deps/unicode_table_generator ${unicode_folder}
                  RESULT_VARIABLE generated)
  if(NOT generated EQUAL 0)
    message(FATAL_ERROR "Unable to generate the Unicode tables")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${generator_source})
add_library(vistrel_unicode_table STATIC ${unicode_folder}/unicode_table.cpp)
target_include_directories(vistrel_unicode_table PUBLIC ${unicode_folder})
add_library(ICU::uc ALIAS vistrel_unicode_table)

find_library(VISTREL_XMLLITE_LIBRARY xmllite)
if(NOT VISTREL_XMLLITE_LIBRARY)
  find_program(VISTREL_DLLTOOL NAMES ${VISTREL_MINGW_PREFIX}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
  set(xmllite_import ${PROJECT_BINARY_DIR}/windows_deps/lib/libxmllite.a)
  set(xmllite_def ${PROJECT_SOURCE_DIR}/cmake/xmllite.def)
  if(NOT EXISTS ${xmllite_import} OR ${xmllite_def} IS_NEWER_THAN ${xmllite_import})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/windows_deps/lib)
    execute_process(COMMAND ${VISTREL_DLLTOOL} -d ${xmllite_def} -l ${xmllite_import} RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "Unable to make the xmllite import library")
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${xmllite_def})
  add_library(xmllite STATIC IMPORTED)
  set_target_properties(xmllite PROPERTIES IMPORTED_LOCATION ${xmllite_import})
endif()

# The restore runs at every configure (a fraction of a second once the package is there), so a new
# pin in the script takes effect without a fresh build tree.
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/restore-webview2.sh
                OUTPUT_VARIABLE webview2_restore RESULT_VARIABLE restored)
if(NOT restored EQUAL 0)
  message(FATAL_ERROR "Unable to restore the WebView2 SDK (scripts/restore-webview2.sh)")
endif()
string(STRIP "${webview2_restore}" webview2_restore)
string(REGEX REPLACE ".*\n" "" VISTREL_WEBVIEW2_SDK "${webview2_restore}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/restore-webview2.sh)
# WebView2.h includes "EventToken.h", which mingw-w64 spells in lower case; a file system that tells
# the two apart needs a one-line forwarder.
set(webview2_forward ${PROJECT_BINARY_DIR}/windows_deps/webview2_forward)
file(WRITE ${webview2_forward}/EventToken.h "#include <eventtoken.h>\n")
add_library(WebView2::headers INTERFACE IMPORTED)
target_include_directories(WebView2::headers SYSTEM INTERFACE ${VISTREL_WEBVIEW2_SDK}/build/native/include
                           ${webview2_forward})
set(VISTREL_WEBVIEW2_LOADER ${VISTREL_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
configure_file(${VISTREL_WEBVIEW2_LOADER} ${PROJECT_BINARY_DIR}/WebView2Loader.dll COPYONLY NO_SOURCE_PERMISSIONS)
configure_file(${VISTREL_WEBVIEW2_SDK}/LICENSE.txt ${PROJECT_BINARY_DIR}/licenses/WebView2-LICENSE.txt COPYONLY NO_SOURCE_PERMISSIONS)
configure_file(${VISTREL_WEBVIEW2_SDK}/NOTICE.txt ${PROJECT_BINARY_DIR}/licenses/WebView2-NOTICE.txt COPYONLY NO_SOURCE_PERMISSIONS)

if(VISTREL_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
