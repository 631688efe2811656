// Computer-name and receiver-name rules. Pure apart from reading the host name; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vistrel {

inline constexpr const char* APP_NAME = "Tavrin";
inline constexpr std::size_t RECEIVER_NAME_LIMIT = 32;
inline constexpr std::size_t COMPUTER_NAME_LIMIT = 48;
inline constexpr std::string_view EMPTY_NAME_MESSAGE = "投屏名称不能为空";

// The host name with dots as hyphens, trimmed, cut to 48 characters; "Windows PC" when empty.
std::string computer_name_from_host(std::string_view host_name);
std::string safe_computer_name();
// "Tavrin - " + the computer name, unnormalized.
std::string default_receiver_name();
// Non-printable characters become spaces, runs of spaces collapse, cut to 32 characters.
// Throws InvalidValue("投屏名称不能为空") when nothing is left.
std::string normalize_receiver_name(std::string_view value);

}  // namespace vistrel
