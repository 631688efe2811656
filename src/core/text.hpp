// UTF-8 text helpers. All counts are Unicode code points. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::text {

bool is_valid_utf8(std::string_view bytes);
// Decodes, dropping bytes that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view bytes);
// Decodes, replacing each invalid sequence with U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);
// Code points of valid UTF-8 (invalid input: behaviour of drop_invalid_utf8 first).
std::u32string to_code_points(std::string_view utf8);
std::string from_code_points(std::u32string_view code_points);
std::size_t length(std::string_view utf8);
// The first `count` code points.
std::string take(std::string_view utf8, std::size_t count);
// Unicode white space (the property trim uses).
bool is_white_space(char32_t code_point);
// Removes Unicode white space at both ends.
std::string trim(std::string_view utf8);
bool is_ascii(std::string_view bytes);
// Keeps only the ASCII bytes.
std::string ascii_only(std::string_view bytes);
std::string to_lower_ascii(std::string_view bytes);
// Each byte as two lowercase hex digits (safe in a path, a header or a URL).
std::string hex(std::string_view bytes);

}  // namespace vistrel::text
