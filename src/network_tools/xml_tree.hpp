// A parsed XML document as a small tree of elements, so that the logic reading it is the same on
// every system: pugixml builds it on Linux (xml_tree_pugixml.cpp), XmlLite on Windows
// (xml_tree_xmllite.cpp). Pure function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::network_tools {

struct XmlElement {
    std::string name;  // local name: the namespace prefix dropped
    std::string text;  // the text and CDATA directly inside, joined, UTF-8; whitespace-only runs left out
    std::vector<XmlElement> children;
};

// Deeper documents are refused: the tree is built and freed recursively.
inline constexpr std::size_t XML_MAX_DEPTH = 128;

// The root element of `xml` (UTF-8, or UTF-16 with a byte order mark); empty when the document is
// not well-formed, has no root element, declares a DTD or nests deeper than XML_MAX_DEPTH.
std::optional<XmlElement> parse_xml(std::string_view xml);

}  // namespace vistrel::network_tools
