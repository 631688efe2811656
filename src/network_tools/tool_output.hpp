// Reading what a network tool (PowerShell, netsh, nmcli) wrote: decoding its bytes, normalising
// line ends and taking the one line that becomes the user's error message. Pure functions, any
// thread, no lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vistrel::network_tools {

inline constexpr std::size_t ERROR_LINE_LIMIT = 240;

// `bytes` in the code page of the named converter (e.g. "windows-936"), as UTF-8. Linux asks ICU,
// whose undecodable bytes become U+FFFD; Windows asks itself, which puts the code page's default
// character ('?') there, and knows "windows-N" names only (other names take the bytes as UTF-8).
// A null name is the system's default: on Windows its ANSI code page.
std::string decode_code_page(std::string_view bytes, const char* converter_name);
// The text of a program that is not Unicode: the ANSI code page on Windows, UTF-8 elsewhere.
std::string decode_system_text(std::string_view bytes);
// CR LF and a lone CR each become LF.
std::string normalize_line_ends(std::string_view text);
// decode_system_text, then normalize_line_ends.
std::string tool_text(std::string_view bytes);
// What the receiver's PowerShell scripts write: UTF-8 whatever the console's code page. Bytes that
// are not UTF-8 come from PowerShell itself (an error before the script ran) and are read as the
// system's text. Then normalize_line_ends.
std::string script_text(std::string_view bytes);

// Which output may supply the error line. A call whose standard output can carry a secret takes
// the error output only, so that the secret never becomes an error message.
enum class ErrorSource { ErrorOrStandardOutput, ErrorOutputOnly };

// The error output (or, when it is empty and `source` allows it, the standard output), trimmed at
// both ends: its last line, with its own leading white space, cut to ERROR_LINE_LIMIT code
// points. Empty when there is no line. Both texts already decoded.
std::string last_error_line(const std::string& output, const std::string& error_output, ErrorSource source);

}  // namespace vistrel::network_tools
