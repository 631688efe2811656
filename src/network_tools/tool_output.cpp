#include "network_tools/tool_output.hpp"

#ifdef _WIN32
#include <charconv>

#include "platform/win32/wide_text.hpp"
#else
#include <unicode/unistr.h>
#endif

#include "core/text.hpp"

namespace vistrel::network_tools {

#ifdef _WIN32
// Windows' own converter, so that the ANSI code page is the one the tools write in.
std::string decode_code_page(std::string_view bytes, const char* converter_name) {
    UINT code_page = CP_ACP;
    if (converter_name) {
        const std::string_view name(converter_name);
        constexpr std::string_view PREFIX = "windows-";
        unsigned number = 0;
        if (!name.starts_with(PREFIX) ||
            std::from_chars(name.data() + PREFIX.size(), name.data() + name.size(), number).ptr != name.data() + name.size())
            return text::replace_invalid_utf8(bytes);
        code_page = number;
    }
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    const int length = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0) return text::replace_invalid_utf8(bytes);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), length);
    return platform::win32::to_utf8(wide);
}
#else
std::string decode_code_page(std::string_view bytes, const char* converter_name) {
    const icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter_name);
    std::string utf8;
    decoded.toUTF8String(utf8);
    return utf8;
}
#endif

std::string decode_system_text(std::string_view bytes) {
#ifdef _WIN32
    return decode_code_page(bytes, nullptr);
#else
    return text::replace_invalid_utf8(bytes);
#endif
}

std::string normalize_line_ends(std::string_view text) {
    std::string normal;
    normal.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            normal += text[i];
            continue;
        }
        normal += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return normal;
}

std::string tool_text(std::string_view bytes) { return normalize_line_ends(decode_system_text(bytes)); }

std::string script_text(std::string_view bytes) {
    return normalize_line_ends(text::is_valid_utf8(bytes) ? std::string(bytes) : decode_system_text(bytes));
}

std::string last_error_line(const std::string& output, const std::string& error_output, ErrorSource source) {
    const bool use_output = error_output.empty() && source == ErrorSource::ErrorOrStandardOutput;
    const std::string trimmed = text::trim(use_output ? output : error_output);
    if (trimmed.empty()) return "";
    const auto line_start = trimmed.rfind('\n');
    const std::string_view last = line_start == std::string::npos
                                      ? std::string_view(trimmed)
                                      : std::string_view(trimmed).substr(line_start + 1);
    return text::take(last, ERROR_LINE_LIMIT);
}

}  // namespace vistrel::network_tools
