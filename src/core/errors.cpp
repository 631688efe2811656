#include "core/errors.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>

#include <boost/system/error_code.hpp>
#endif

namespace vistrel {

OsError OsError::from_errno(const std::string& what) {
    return OsError(std::error_code(errno, std::generic_category()), what);
}

#ifdef _WIN32
namespace {

std::string utf8_of(const wchar_t* wide, int length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
    return text;
}

// "Access denied.\r\n" reads "open: Access denied" after the caller's words.
std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (const std::string_view stop : {".", "\xE3\x80\x82"}) {  // "." and the ideographic "。"
        if (text.ends_with(stop)) {
            text.resize(text.size() - stop.size());
            break;
        }
    }
    return text;
}

class SystemErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int code) const override { return system_error_text(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return boost::system::system_category().default_error_condition(code);
    }
};

bool is_system_category(const std::error_category& category) {
    return category == std::system_category() ||
           category == static_cast<const std::error_category&>(boost::system::system_category());
}

}  // namespace

std::string system_error_text(int code, unsigned language) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? without_line_end(utf8_of(text, static_cast<int>(length))) : std::string();
    if (text) LocalFree(text);
    return message.empty() ? "system error " + std::to_string(code) : message;
}

const std::error_category& system_error_category() {
    static const SystemErrorCategory category;
    return category;
}

std::error_code OsError::with_system_text(std::error_code code) {
    if (is_system_category(code.category())) return {code.value(), system_error_category()};
    return code;
}
#else
const std::error_category& system_error_category() { return std::system_category(); }

std::error_code OsError::with_system_text(std::error_code code) { return code; }
#endif

}  // namespace vistrel
