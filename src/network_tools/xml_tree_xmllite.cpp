// XmlLite reads from a stream over the bytes; it detects UTF-8 and UTF-16 itself and refuses a
// DTD by default.
#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <memory>

#include "network_tools/xml_tree.hpp"
#include "platform/win32/wide_text.hpp"

namespace vistrel::network_tools {
namespace {

struct Releaser {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class Interface>
using ComPointer = std::unique_ptr<Interface, Releaser>;

ComPointer<IXmlReader> reader_over(std::string_view xml) {
    ComPointer<IStream> stream(::SHCreateMemStream(reinterpret_cast<const BYTE*>(xml.data()), static_cast<UINT>(xml.size())));
    if (!stream) return nullptr;
    IXmlReader* raw = nullptr;
    if (FAILED(::CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&raw), nullptr))) return nullptr;
    ComPointer<IXmlReader> reader(raw);
    if (FAILED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) ||
        FAILED(reader->SetProperty(XmlReaderProperty_MaxElementDepth, XML_MAX_DEPTH)) ||
        FAILED(reader->SetInput(stream.get())))
        return nullptr;
    return reader;
}

std::string local_name(IXmlReader& reader) {
    const WCHAR* name = nullptr;
    UINT length = 0;
    if (FAILED(reader.GetLocalName(&name, &length))) return {};
    return platform::win32::to_utf8({name, length});
}

std::string value(IXmlReader& reader) {
    const WCHAR* text = nullptr;
    UINT length = 0;
    if (FAILED(reader.GetValue(&text, &length))) return {};
    return platform::win32::to_utf8({text, length});
}

}  // namespace

std::optional<XmlElement> parse_xml(std::string_view xml) {
    const ComPointer<IXmlReader> reader = reader_over(xml);
    if (!reader) return std::nullopt;
    std::optional<XmlElement> root;
    std::vector<XmlElement*> open;  // the elements around the reader's position, innermost last
    XmlNodeType type = XmlNodeType_None;
    HRESULT result;
    while ((result = reader->Read(&type)) == S_OK) {
        if (type == XmlNodeType_Element) {
            if (open.size() >= XML_MAX_DEPTH) return std::nullopt;
            XmlElement* element = open.empty() ? &root.emplace() : &open.back()->children.emplace_back();
            element->name = local_name(*reader);
            if (!reader->IsEmptyElement()) open.push_back(element);
        } else if (type == XmlNodeType_EndElement) {
            if (!open.empty()) open.pop_back();
        } else if ((type == XmlNodeType_Text || type == XmlNodeType_CDATA) && !open.empty()) {
            open.back()->text += value(*reader);
        }
    }
    if (FAILED(result) || !open.empty()) return std::nullopt;
    return root;
}

}  // namespace vistrel::network_tools
