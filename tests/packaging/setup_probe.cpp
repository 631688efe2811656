// vistrel-setup-probe.exe: what the installer tests need to see or set inside the Wine prefix.
//
//   sddl PATH                 the owner and access list of PATH, in SDDL, on standard output
//   set-sddl PATH SDDL        gives PATH the owner (when SDDL names one) and the access list of SDDL
//   hold-mutex NAME FLAG      holds the mutex NAME, without any window, while the file FLAG exists
//                             (it is created first): a program running where no window can be seen
//   resources EXE             EXE's version strings, a line each ("Name=value"), then its manifest
//
// Exit status: 0 done, 1 failed (a line on standard error says why), 2 usage.
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

int failed(const char* what) {
    std::fprintf(stderr, "%s: error %lu\n", what, GetLastError());
    return 1;
}

int print_sddl(const wchar_t* path) {
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    GetFileSecurityW(path, wanted, nullptr, 0, &size);
    std::vector<unsigned char> descriptor(size ? size : 1);
    if (!GetFileSecurityW(path, wanted, descriptor.data(), size, &size)) return failed("GetFileSecurityW");
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1, wanted, &text, nullptr))
        return failed("ConvertSecurityDescriptorToStringSecurityDescriptorW");
    std::printf("%s\n", utf8(text).c_str());
    LocalFree(text);
    return 0;
}

int set_sddl(const wchar_t* path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return failed("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    if (std::wstring(sddl).rfind(L"O:", 0) == 0) what |= OWNER_SECURITY_INFORMATION;
    const BOOL done = SetFileSecurityW(path, what, descriptor);
    LocalFree(descriptor);
    return done ? 0 : failed("SetFileSecurityW");
}

int hold_mutex(const wchar_t* name, const wchar_t* flag) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    if (!mutex) return failed("CreateMutexW");
    HANDLE file = CreateFileW(flag, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed("CreateFileW");
    CloseHandle(file);
    while (GetFileAttributesW(flag) != INVALID_FILE_ATTRIBUTES) Sleep(100);
    CloseHandle(mutex);
    return 0;
}

int print_resources(const wchar_t* exe) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
    if (size == 0) return failed("GetFileVersionInfoSizeW");
    std::vector<unsigned char> info(size);
    if (!GetFileVersionInfoW(exe, 0, size, info.data())) return failed("GetFileVersionInfoW");
    struct Translation {
        WORD language;
        WORD code_page;
    }* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation)) {
        std::fputs("no translation\n", stderr);
        return 1;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed)
        std::printf("FixedFileVersion=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                    HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    wchar_t block[64];
    for (const wchar_t* name : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"OriginalFilename",
                                L"ProductName", L"ProductVersion"}) {
        swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\%ls", translations->language, translations->code_page, name);
        wchar_t* value = nullptr;
        if (VerQueryValueW(info.data(), block, reinterpret_cast<void**>(&value), &length) && value)
            std::printf("%s=%s\n", utf8(name).c_str(), utf8(value).c_str());
    }
    HMODULE module = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) return failed("LoadLibraryExW");
    HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (!manifest) {
        std::fputs("no manifest\n", stderr);
        return 1;
    }
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, manifest)));
    std::fwrite(bytes, 1, SizeofResource(module, manifest), stdout);
    std::fputc('\n', stdout);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"sddl" && argc == 3) return print_sddl(argv[2]);
    if (command == L"set-sddl" && argc == 4) return set_sddl(argv[2], argv[3]);
    if (command == L"hold-mutex" && argc == 4) return hold_mutex(argv[2], argv[3]);
    if (command == L"resources" && argc == 3) return print_resources(argv[2]);
    std::fputs("usage: vistrel-setup-probe sddl PATH | set-sddl PATH SDDL | hold-mutex NAME FLAG | resources EXE\n", stderr);
    return 2;
}
