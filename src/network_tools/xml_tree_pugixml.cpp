#include <pugixml.hpp>

#include "network_tools/xml_tree.hpp"

namespace vistrel::network_tools {
namespace {

std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// False when the element nests too deep.
bool convert(const pugi::xml_node& node, XmlElement& element, std::size_t depth) {
    if (depth > XML_MAX_DEPTH) return false;
    element.name = local_name(node);
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            element.text += child.value();
        } else if (child.type() == pugi::node_element) {
            element.children.emplace_back();
            if (!convert(child, element.children.back(), depth + 1)) return false;
        }
    }
    return true;
}

bool declares_dtd(const pugi::xml_document& document) {
    for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_doctype) return true;
    return false;
}

}  // namespace

std::optional<XmlElement> parse_xml(std::string_view xml) {
    pugi::xml_document document;
    // Whitespace-only text is dropped by default, as XmlLite reports it apart.
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype)) return std::nullopt;
    const pugi::xml_node root = document.document_element();
    if (!root || declares_dtd(document)) return std::nullopt;
    XmlElement element;
    if (!convert(root, element, 1)) return std::nullopt;
    return element;
}

}  // namespace vistrel::network_tools
