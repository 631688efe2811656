#include "core/json_text.hpp"

namespace vistrel {
namespace {

void write_page(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(key).dump();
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
        out += value.dump();
    }
}

}  // namespace

std::string compact_json(const Json& value) { return value.dump(); }

std::string page_json(const Json& value) {
    std::string out;
    write_page(value, out);
    return out;
}

std::string file_json(const Json& value) {
    // A raw line feed can only be the layout's own: inside strings it is always escaped.
    const std::string text = value.dump(2);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace vistrel
