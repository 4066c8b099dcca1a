#pragma once
// A small XML document model over Expat: element names without their
// namespace, the namespace URI apart, attributes and each element's own
// character data. Documents come from outside (mail clients' request
// bodies): a document type declaration is refused (none of the documents
// read here has one, and its entities and default attributes let a small
// document grow a tree many times its size), so nothing external is ever
// fetched and the tree is no larger than the input; elements nested deeper
// than maxDepth are refused, so walking a tree never recurses without bound.
//
// A document is built on one thread inside its constructor; afterwards it is
// plain data that several threads may read while nobody changes it.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct XML_ParserStruct;

class Xml {
public:
    static constexpr int maxDepth = 256;

    class Node {
    public:
        using Attributes = std::map<std::string, std::string>;

        Node(std::string name, Attributes attrs, std::string ns);
        Node(Node* parent, std::string name, Attributes attrs, std::string ns);
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        Node* addChild(std::string name, Attributes attrs, std::string ns);
        void addText(const std::string& text) { _txt += text; }
        void addText(const char* data, std::size_t length) { _txt.append(data, length); }

        const std::string& getName() const { return _name; }
        const Attributes& getAttrs() const { return _attrs; }
        const std::string& getNs() const { return _ns; }
        const std::string& getTxt() const { return _txt; }
        Node* getParent() const { return _parent; }
        const std::vector<std::unique_ptr<Node>>& getChildren() const { return _children; }

        // The first direct child with exactly this local name; grandchildren
        // are not searched.
        const Node* findNode(const std::string& name) const;
        // A debugging form: no namespaces, nothing escaped.
        std::string dump() const;

    private:
        void dumpTo(std::string& out) const;

        Node* _parent = nullptr;
        std::vector<std::unique_ptr<Node>> _children;
        std::string _name;
        Attributes _attrs;
        std::string _ns;
        std::string _txt;
    };

    // Parses a complete document; throws std::runtime_error when it cannot.
    explicit Xml(const std::vector<char>& bytes);
    explicit Xml(const std::string& bytes);
    ~Xml();
    Xml(const Xml&) = delete;
    Xml& operator=(const Xml&) = delete;

    const Node* getRoot() const { return _root.get(); }
    std::string dump() const;

    // Expat's handlers; the document is the parser's user data.
    static void elementStart(Xml* doc, const char* name, const char** attributes);
    static void elementEnd(Xml* doc, const char* name);
    static void text(Xml* doc, const char* data, int length);
    // Ends the parse from a handler with this message.
    static void abort(Xml* doc, const char* message);

private:
    void parse(const char* data, std::size_t length);
    void fail(std::string message);

    std::unique_ptr<XML_ParserStruct, void (*)(XML_ParserStruct*)> _parser;
    std::unique_ptr<Node> _root;
    int _depth = 0;
    Node* _current = nullptr;
    std::string _error;
};
