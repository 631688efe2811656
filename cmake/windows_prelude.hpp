// Included before every source of the Windows build. windows.h defines macros whose names our
// code uses (wingdi.h's font quality DEFAULT_QUALITY); taking it in first, once, and dropping
// them keeps an include order in some file from breaking another header.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#include <winsock2.h>
#include <windows.h>

#undef DEFAULT_QUALITY
