// The three JSON text layouts the program writes. All keep member order (ordered_json) and write
// non-ASCII characters as themselves.
//   compact_json: no blanks ("," and ":"), for the cast wire protocol and page events.
//   page_json:    one line with ", " and ": ", for host-to-page messages.
//   file_json:    two-space indent, CR LF line ends, no final line break, for settings.json.
// Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vistrel {

using Json = nlohmann::ordered_json;

std::string compact_json(const Json& value);
std::string page_json(const Json& value);
std::string file_json(const Json& value);

// Truthiness of a value read "as a boolean" (settings file, page arguments): false, 0, empty text,
// null, empty arrays and objects are false; everything else is true.
bool json_truth(const Json& value);

}  // namespace vistrel
