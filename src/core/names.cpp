/*
 * Derives a default receiver name from the host name and cleans names given as text. The cleaning
 * works on code points, so its length limit counts characters and not UTF-8 bytes.
 */
#include "core/names.hpp"

#include <unicode/uchar.h>

#include <boost/asio/ip/host_name.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace vistrel {
namespace {

bool is_printable(char32_t cp) {
    // Tested first because the plain space is itself a space separator, which the switch rejects;
    // a no-break space is rejected there.
    if (cp == U' ') return true;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:        // Cc
        case U_FORMAT_CHAR:         // Cf
        case U_SURROGATE:           // Cs
        case U_PRIVATE_USE_CHAR:    // Co
        case U_UNASSIGNED:          // Cn
        case U_LINE_SEPARATOR:      // Zl
        case U_PARAGRAPH_SEPARATOR: // Zp
        case U_SPACE_SEPARATOR:     // Zs
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string computer_name_from_host(std::string_view host_name) {
    std::string name(host_name);
    for (char& c : name)
        if (c == '.') c = '-';
    // Trimmed before the cut, so outer blanks do not use up the limit.
    name = text::take(text::trim(name), COMPUTER_NAME_LIMIT);
    return name.empty() ? std::string("Windows PC") : name;
}

std::string safe_computer_name() {
    std::string host;
    try {
        host = boost::asio::ip::host_name();
    } catch (const std::exception&) {
        // An empty host makes computer_name_from_host return its fixed name, so a failed lookup
        // still yields one.
        host.clear();
    }
    return computer_name_from_host(host);
}

// Can reach 9 + 48 = 57 characters, more than RECEIVER_NAME_LIMIT.
std::string default_receiver_name() { return "Tavrin - " + safe_computer_name(); }

std::string normalize_receiver_name(std::string_view value) {
    std::u32string cleaned;
    for (char32_t cp : text::to_code_points(value)) cleaned += is_printable(cp) ? cp : U' ';

    std::u32string joined;
    std::size_t pos = 0;
    while (pos < cleaned.size()) {
        const std::size_t space = cleaned.find(U' ', pos);
        const std::size_t end = space == std::u32string::npos ? cleaned.size() : space;
        // Skips the empty pieces that leading, trailing or repeated spaces produce: "  A\t\tB "
        // becomes "A B".
        if (end > pos) {
            if (!joined.empty()) joined += U' ';
            joined.append(cleaned, pos, end - pos);
        }
        pos = end + 1;
    }
    // Cut after collapsing, so dropped spaces do not count towards the 32.
    if (joined.size() > RECEIVER_NAME_LIMIT) joined.resize(RECEIVER_NAME_LIMIT);
    if (joined.empty()) throw InvalidValue(std::string(EMPTY_NAME_MESSAGE));
    return text::from_code_points(joined);
}

}  // namespace vistrel
