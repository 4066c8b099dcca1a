#include "common/Xml.h"

#include "libtessel/Util/StringUtil.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// Expat reports a namespaced name as "URI:local"; URIs hold colons
// themselves, so the cut is at the last one.
void splitName(const char* raw, std::string& ns, std::string& local)
{
    const char* colon = std::strrchr(raw, ':');
    if (!colon) {
        ns.clear();
        local.assign(raw);
    } else {
        ns.assign(raw, static_cast<std::size_t>(colon - raw));
        local.assign(colon + 1);
    }
}

// Expat calls plain C functions with its user data; no exception may cross
// its frames, so one from building the tree ends the parse as an error.
void onStart(void* user, const XML_Char* name, const XML_Char** attributes)
{
    Xml* doc = static_cast<Xml*>(user);
    try {
        Xml::elementStart(doc, name, attributes);
    } catch (const std::exception& e) {
        Xml::abort(doc, e.what());
    }
}

void onEnd(void* user, const XML_Char* name)
{
    Xml::elementEnd(static_cast<Xml*>(user), name);
}

void onText(void* user, const XML_Char* data, int length)
{
    Xml* doc = static_cast<Xml*>(user);
    try {
        Xml::text(doc, data, length);
    } catch (const std::exception& e) {
        Xml::abort(doc, e.what());
    }
}

void onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    Xml::abort(static_cast<Xml*>(user), "XML document type declarations are not accepted");
}

} // namespace

Xml::Node::Node(std::string name, Attributes attrs, std::string ns)
    : _name(std::move(name)), _attrs(std::move(attrs)), _ns(std::move(ns))
{
}

Xml::Node::Node(Node* parent, std::string name, Attributes attrs, std::string ns)
    : _parent(parent), _name(std::move(name)), _attrs(std::move(attrs)), _ns(std::move(ns))
{
}

Xml::Node* Xml::Node::addChild(std::string name, Attributes attrs, std::string ns)
{
    _children.push_back(std::make_unique<Node>(this, std::move(name), std::move(attrs), std::move(ns)));
    return _children.back().get();
}

const Xml::Node* Xml::Node::findNode(const std::string& name) const
{
    for (const auto& child : _children)
        if (child->_name == name)
            return child.get();
    return nullptr;
}

std::string Xml::Node::dump() const
{
    std::string out;
    dumpTo(out);
    return out;
}

void Xml::Node::dumpTo(std::string& out) const
{
    if (_parent)
        out += '\n';
    out += '<';
    out += _name;
    if (!_attrs.empty()) {
        for (const auto& [name, value] : _attrs) {
            out += ' ';
            out += name;
            out += "=\"";
            out += value;
            out += '"';
        }
    }
    out += '>';
    for (const auto& child : _children)
        child->dumpTo(out);
    out += _txt;
    out += "</";
    out += _name;
    out += ">\n";
}

Xml::Xml(const std::vector<char>& bytes) : _parser(nullptr, XML_ParserFree)
{
    parse(bytes.data(), bytes.size());
}

Xml::Xml(const std::string& bytes) : _parser(nullptr, XML_ParserFree)
{
    parse(bytes.data(), bytes.size());
}

// Children are destroyed before their parent through the unique_ptrs; the
// depth bound keeps that recursion short.
Xml::~Xml() = default;

void Xml::parse(const char* data, std::size_t length)
{
    _parser.reset(XML_ParserCreateNS(nullptr, ':'));
    if (!_parser)
        throw std::runtime_error("Can't create XML parser");
    XML_Parser p = _parser.get();
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    // The parse ends where a DOCTYPE begins, before any entity or default
    // attribute is declared. Besides, no external entity handler is set and
    // parameter entities are never parsed: Expat would load nothing external.
    XML_SetStartDoctypeDeclHandler(p, onDoctype);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

    // Expat takes an int length; larger buffers go in pieces.
    XML_Status status = XML_STATUS_OK;
    do {
        std::size_t piece = std::min<std::size_t>(length, INT_MAX / 2);
        length -= piece;
        status = XML_Parse(p, data, static_cast<int>(piece), length == 0);
        data += piece;
    } while (status == XML_STATUS_OK && length > 0);

    if (status != XML_STATUS_OK) {
        std::string message = !_error.empty()
            ? _error
            : StringUtil::sprintf("XML Parsing failed: %s", XML_ErrorString(XML_GetErrorCode(p)));
        _current = nullptr;
        _root.reset();
        _parser.reset();
        throw std::runtime_error(message);
    }
}

void Xml::abort(Xml* doc, const char* message)
{
    doc->fail(message);
}

void Xml::fail(std::string message)
{
    if (_error.empty())
        _error = std::move(message);
    XML_StopParser(_parser.get(), XML_FALSE);
}

void Xml::elementStart(Xml* doc, const char* name, const char** attributes)
{
    if (!doc->_error.empty())
        return;
    if (doc->_depth >= maxDepth) {
        doc->fail(StringUtil::sprintf("XML nesting deeper than %d levels", maxDepth));
        return;
    }
    std::string ns, local;
    splitName(name, ns, local);
    Node::Attributes attrs;
    for (const char** a = attributes; a && a[0] && a[1]; a += 2)
        attrs.emplace(a[0], a[1]);
    if (doc->_depth > 0) {
        if (!doc->_current) {
            doc->fail("Unexpected XML tag");
            return;
        }
        doc->_current = doc->_current->addChild(std::move(local), std::move(attrs), std::move(ns));
    } else {
        if (doc->_current) {
            doc->fail("Unexpected XML tag");
            return;
        }
        doc->_root = std::make_unique<Node>(std::move(local), std::move(attrs), std::move(ns));
        doc->_current = doc->_root.get();
    }
    ++doc->_depth;
}

void Xml::elementEnd(Xml* doc, const char*)
{
    if (!doc->_error.empty())
        return;
    if (!doc->_current) {
        doc->fail("Closing tag found without current node");
        return;
    }
    doc->_current = doc->_current->getParent();
    --doc->_depth;
}

void Xml::text(Xml* doc, const char* data, int length)
{
    if (!doc->_error.empty())
        return;
    if (!doc->_current) {
        doc->fail("text found without current node");
        return;
    }
    doc->_current->addText(data, static_cast<std::size_t>(length));
}

std::string Xml::dump() const
{
    return _root ? _root->dump() : std::string("~empty~");
}
