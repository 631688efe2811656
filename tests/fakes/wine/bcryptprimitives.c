/* bcryptprimitives.dll for the Wine prefixes of the tests only. Windows has the real one; Wine 8
   has none, and the Windows AirPlay server's cryptography library takes every random byte from its
   ProcessPrng, so without it the server ends at its first key. Never shipped: the tests put it into
   their own prefix's system folder. */
#include <windows.h>
#include <ntsecapi.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        const ULONG part = size > 0x7fffffff ? 0x7fffffff : (ULONG)size;
        if (!RtlGenRandom(data, part)) return FALSE;
        data += part;
        size -= part;
    }
    return TRUE;
}
