# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix thread model: std::thread and
# std::mutex come from winpthreads). Tests run under Wine through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VISTREL_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VISTREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VISTREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VISTREL_MINGW_PREFIX}-windres)

# Only the cross toolchain's own tree is searched for headers and libraries; the host's
# /usr/include never enters a compile line (header-only libraries come in through a staging folder
# of links, cmake/WindowsDependencies.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${VISTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; the C runtime, libstdc++ and winpthreads linked in, so an executable needs no
# DLL beside it.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Each build tree gets its own Wine prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
