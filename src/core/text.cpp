#include "core/text.hpp"

#include <unicode/uchar.h>

namespace vistrel::text {
namespace {

// Decodes one code point at `pos`; returns its length, or 0 when the sequence is invalid.
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

template <class OnValid, class OnInvalid>
void walk(std::string_view s, OnValid on_valid, OnInvalid on_invalid) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_one(s, pos, cp);
        if (len == 0) {
            on_invalid();
            ++pos;
        } else {
            on_valid(cp);
            pos += len;
        }
    }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    bool valid = true;
    walk(bytes, [](char32_t) {}, [&] { valid = false; });
    return valid;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    walk(bytes, [&](char32_t cp) { append_utf8(out, cp); }, [] {});
    return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    bool in_bad_run = false;
    walk(
        bytes,
        [&](char32_t cp) {
            in_bad_run = false;
            append_utf8(out, cp);
        },
        [&] {
            if (!in_bad_run) append_utf8(out, 0xFFFD);
            in_bad_run = true;
        });
    return out;
}

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    walk(utf8, [&](char32_t cp) { out += cp; }, [] {});
    return out;
}

std::string from_code_points(std::u32string_view code_points) {
    std::string out;
    for (char32_t cp : code_points) append_utf8(out, cp);
    return out;
}

std::size_t length(std::string_view utf8) { return to_code_points(utf8).size(); }

std::string take(std::string_view utf8, std::size_t count) {
    const std::u32string cps = to_code_points(utf8);
    if (cps.size() <= count) return std::string(utf8);
    return from_code_points(std::u32string_view(cps).substr(0, count));
}

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

std::string trim(std::string_view utf8) {
    std::u32string cps = to_code_points(utf8);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_white_space(cps[begin])) ++begin;
    while (end > begin && is_white_space(cps[end - 1])) --end;
    return from_code_points(std::u32string_view(cps).substr(begin, end - begin));
}

bool is_ascii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string ascii_only(std::string_view bytes) {
    std::string out;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    return out;
}

std::string to_lower_ascii(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out += DIGITS[value >> 4];
        out += DIGITS[value & 0x0F];
    }
    return out;
}

}  // namespace vistrel::text
