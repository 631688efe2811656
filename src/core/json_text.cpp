#include "core/json_text.hpp"

namespace vistrel {
namespace {

// Text that is not UTF-8 is written with U+FFFD in place of the bad bytes rather than failing:
// no message should be lost to one bad byte from a sender.
std::string dump_text(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void write_page(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += dump_text(Json(key));
            out += ": ";
            write_page(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            write_page(element, out);
        }
        out += ']';
    } else {
        out += dump_text(value);
    }
}

}  // namespace

std::string compact_json(const Json& value) { return dump_text(value); }

std::string page_json(const Json& value) {
    std::string out;
    write_page(value, out);
    return out;
}

std::string file_json(const Json& value) {
    // A raw line feed can only be the layout's own: inside strings it is always escaped.
    const std::string text = dump_text(value, 2);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool json_truth(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

}  // namespace vistrel
