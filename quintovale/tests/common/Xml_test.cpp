/*
 * Parses documents from memory and checks the resulting node tree, its dump and the text of the
 * exceptions for refused input. Construction does the parsing, so a refused document throws from
 * the constructor and leaves no object to query. The accepted cases walk from getRoot() through
 * findNode() and getChildren(), by pointers into a document that has to outlive them. The
 * remaining cases cover limits on hostile input: nesting depth, entity expansion, document type
 * declarations and external references.
 */
#include "common/Xml.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Builds one chain of elements without siblings or text, so nested(2) gives "<e><e></e></e>" and
// the depth equals the number of opening tags.
std::string nested(int depth)
{
    std::string doc;
    for (int i = 0; i < depth; ++i)
        doc += "<e>";
    for (int i = 0; i < depth; ++i)
        doc += "</e>";
    return doc;
}

} // namespace

TEST(Xml, RefusedDocumentsSayWhy)
{
    struct Row {
        const char* what;
        std::string doc;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"empty buffer", "", "XML Parsing failed: no element found"},
        {"two top-level elements", "<a/><b/>", "XML Parsing failed: junk after document element"},
        {"crossed tags", "<a><b></a></b>", "XML Parsing failed: mismatched tag"},
        {"cut short", "<a><b>", "XML Parsing failed: no element found"},
        {"undefined entity", "<a>&nope;</a>", "XML Parsing failed: undefined entity"},
        {"unbound prefix", "<x:a/>", "XML Parsing failed: unbound prefix"},
        {"text only", "hello", "XML Parsing failed: syntax error"},
        {"one level too deep", nested(Xml::maxDepth + 1), "XML nesting deeper than 256 levels"},
        {"far too deep", nested(100000), "XML nesting deeper than 256 levels"},
    };
    // The whole message is compared, so a changed wording fails here as well. The last two rows
    // are well-formed documents: nothing but the depth limit can refuse them, and 100000 levels
    // must give the same message as one level too many.
    for (const auto& r : rows)
        EXPECT_EQ(testsupport::errorOf([&] { Xml doc(r.doc); }), r.error) << r.what;
}

TEST(Xml, DeepestAllowedNestingParsesAndDumps)
{
    Xml doc(nested(Xml::maxDepth));
    const Xml::Node* n = doc.getRoot();
    // The root counts as level 1, which makes the limit inclusive: a chain of exactly maxDepth
    // elements still parses.
    int depth = 1;
    while (n->findNode("e")) {
        n = n->findNode("e");
        ++depth;
    }
    EXPECT_EQ(depth, Xml::maxDepth);
    // The innermost element dumps as "<e></e>\n", 8 characters. Each level around it adds a line
    // break after its opening tag and its own closing line, 9 in all. For 256 levels that is 8 +
    // 255 * 9 = 2303, the same as 256 * 9 - 1.
    EXPECT_EQ(doc.dump().size(), static_cast<std::size_t>(Xml::maxDepth) * std::string("<e></e>\n\n").size() - 1);
}

TEST(Xml, NamespacesAreSplitFromLocalNames)
{
    Xml plain(std::string("<Req/>"));
    EXPECT_EQ(plain.getRoot()->getName(), "Req");
    EXPECT_EQ(plain.getRoot()->getNs(), "");

    Xml deflt(std::string("<Req xmlns='urn:a:b'/>"));
    EXPECT_EQ(deflt.getRoot()->getName(), "Req");
    EXPECT_EQ(deflt.getRoot()->getNs(), "urn:a:b");

    Xml autodiscover(std::string(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006\">\n"
        "  <Request>\n"
        "    <EMailAddress>info@example.com</EMailAddress>\n"
        "    <AcceptableResponseSchema xmlns:r=\"urn:r\" r:kind=\"x\" plain=\"y\">"
        "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a</AcceptableResponseSchema>\n"
        "  </Request>\n"
        "</Autodiscover>"));
    const Xml::Node* root = autodiscover.getRoot();
    EXPECT_EQ(root->getName(), "Autodiscover");
    EXPECT_EQ(root->getNs(), "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006");
    const Xml::Node* request = root->findNode("Request");
    ASSERT_NE(request, nullptr);
    // The parent link must be the very node getRoot() returned, hence a comparison of pointers.
    EXPECT_EQ(request->getParent(), root);
    ASSERT_NE(request->findNode("EMailAddress"), nullptr);
    EXPECT_EQ(request->findNode("EMailAddress")->getTxt(), "info@example.com");
    const Xml::Node* schema = request->findNode("AcceptableResponseSchema");
    ASSERT_NE(schema, nullptr);
    // Namespaced attributes keep their URI; namespace declarations are no
    // attributes.
    Xml::Node::Attributes want{{"plain", "y"}, {"urn:r:kind", "x"}};
    // The key is made of the URI, a colon and the local name. The prefix r is gone from it, so a
    // document that picks another prefix for the same URI gives the same key.
    EXPECT_EQ(schema->getAttrs(), want);

    // A prefix declaration covers names that carry the prefix, and in XML it is no default for the
    // others. The two children share the local name b and differ in their namespace alone.
    Xml prefixed(std::string("<p:a xmlns:p='http://x.example/ns'><p:b/><b/></p:a>"));
    EXPECT_EQ(prefixed.getRoot()->getName(), "a");
    EXPECT_EQ(prefixed.getRoot()->getNs(), "http://x.example/ns");
    EXPECT_EQ(prefixed.getRoot()->getChildren().size(), 2u);
    EXPECT_EQ(prefixed.getRoot()->getChildren()[1]->getNs(), "");
}

TEST(Xml, TextBelongsToItsOwnElement)
{
    Xml doc(std::string("<a>x<b/>y<c>in c</c></a>"));
    // The text before and after <b/> is joined into one string, while the text of <c> stays with
    // c.
    EXPECT_EQ(doc.getRoot()->getTxt(), "xy");
    EXPECT_EQ(doc.getRoot()->getChildren().size(), 2u);
    EXPECT_EQ(doc.getRoot()->findNode("c")->getTxt(), "in c");

    Xml refs(std::string("<a>a&amp;b&#x263A;&lt;</a>"));
    // References are resolved before the text is stored; &#x263A; becomes the three UTF-8 bytes e2
    // 98 ba.
    EXPECT_EQ(refs.getRoot()->getTxt(), "a&b\xe2\x98\xba<");
    EXPECT_EQ(refs.dump(), "<a>a&b\xe2\x98\xba<</a>\n");

    // A long run arrives in several pieces; they concatenate.
    std::string big(200000, 'q');
    // The reference in the middle splits the run once more; the result must hold all 400001
    // characters in order.
    Xml large("<a>" + big + "&amp;" + big + "</a>");
    EXPECT_EQ(large.getRoot()->getTxt(), big + "&" + big);
}

TEST(Xml, FindNodeLooksAtDirectChildrenOnly)
{
    Xml doc(std::string("<r><x><g/></x><d>1</d><d>2</d><D>3</D></r>"));
    // g is a grandchild of the root, so the search must not descend to it.
    EXPECT_EQ(doc.getRoot()->findNode("g"), nullptr);
    ASSERT_NE(doc.getRoot()->findNode("d"), nullptr);
    // Of two children with the same name the first in document order is returned. Names are
    // case-sensitive, so D is a different element.
    EXPECT_EQ(doc.getRoot()->findNode("d")->getTxt(), "1");
    EXPECT_EQ(doc.getRoot()->findNode("D")->getTxt(), "3");
    EXPECT_EQ(doc.getRoot()->findNode("r"), nullptr);
}

TEST(Xml, Dump)
{
    struct Row {
        std::string doc;
        const char* dump;
    };
    // The rows fix the layout: attributes come out sorted by name (z, a becomes a, z), and
    // prefixes and namespace declarations are dropped. An element with children puts each on its
    // own line and its own text after them, so the v that precedes n:b in the input follows it in
    // the dump.
    const std::vector<Row> rows = {
        {"<a/>", "<a></a>\n"},
        {"<a x='1'><b>t</b></a>", "<a x=\"1\">\n<b>t</b>\n</a>\n"},
        {"<a z='1' a='2'/>", "<a a=\"2\" z=\"1\"></a>\n"},
        {"<n:a xmlns:n='urn:n'>v<n:b q='&quot;'/></n:a>", "<a>\n<b q=\"\"\"></b>\nv</a>\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Xml(r.doc).dump(), r.dump) << r.doc;
}

TEST(Xml, EntityExpansionBombFailsFast)
{
    std::string bomb = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lollollollollollollollollollol'>";
    std::string prev = "lol";
    // Each round declares an entity made of ten references to the one before, so the text grows
    // tenfold per level while the document gains one short declaration. After the loop prev names
    // lol9, the entity the body refers to.
    for (int i = 1; i <= 9; ++i) {
        std::string name = "lol" + std::to_string(i);
        bomb += "<!ENTITY " + name + " '";
        for (int k = 0; k < 10; ++k)
            bomb += "&" + prev + ";";
        bomb += "'>";
        prev = name;
    }
    bomb += "]><lolz>&" + prev + ";</lolz>";
    // 10^9 expansions of "lol...": without a limit this is 30 GB of text.
    EXPECT_EQ(testsupport::errorOf([&] { Xml doc(bomb); }), "XML document type declarations are not accepted");

    // The same with one wide entity used many times (quadratic blow-up).
    std::string wide = "<!DOCTYPE a [<!ENTITY w '" + std::string(20000, 'w') + "'>]><a>";
    for (int i = 0; i < 20000; ++i)
        wide += "&w;";
    wide += "</a>";
    // About 80 KB of input (20000 for the entity, 60000 for its references) would expand to 20000
    // * 20000 characters, 400 MB. No entity nests here, so a limit on entity depth alone would not
    // catch it.
    EXPECT_EQ(testsupport::errorOf([&] { Xml doc(wide); }), "XML document type declarations are not accepted");
}

// Default attributes declared once are copied into every element: 10 KB of
// input made a tree of 4 MB, and more elements make it grow with their
// number times the declaration's size.
TEST(Xml, DocumentTypeDeclarationsAreRefused)
{
    const std::string defaults = testsupport::readFile(QV_TEST_SOURCE_DIR "/data/fuzz/xml-doctype-default-attributes.xml");
    // Shows that the sample was read in full; an empty string would be refused too, but with
    // another message.
    ASSERT_GT(defaults.size(), 10000u);
    const std::vector<std::string> docs = {
        defaults,
        "<!DOCTYPE r><r/>",
        "<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE r [<!ATTLIST r a CDATA 'v'>]><r/>",
    };
    // The declaration itself is the reason for refusal: the second document declares nothing
    // inside it, and the third hides it behind a comment.
    for (const auto& text : docs)
        EXPECT_EQ(testsupport::errorOf([&] { Xml doc(text); }), "XML document type declarations are not accepted")
            << text.substr(0, 60);
    // What mail clients send parses as before: a declaration, comments and a
    // processing instruction, the predefined entities and character references.
    Xml doc("<?xml version='1.0' encoding='utf-8'?>\n<!-- c --><?pi x?><r a='&lt;'>&amp;&#65;</r>");
    EXPECT_EQ(doc.getRoot()->getTxt(), "&A");
    EXPECT_EQ(doc.getRoot()->getAttrs().at("a"), "<");
}

TEST(Xml, NothingExternalIsFetched)
{
    // A listener on loopback that the parser would have to connect to.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one and parallel runs don't
    // collide. getsockname() below reads back which it was, for use in the URLs.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // From here on the kernel completes connections by itself and queues them. A parser that
    // connects while the documents are read is therefore still seen by the accept() at the end.
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    testsupport::TempDir dir;
    std::string secret = dir / "secret.txt";
    {
        // The file must be closed before parsing starts, since fputs() may leave the text in the
        // stream's buffer and a parser that did read the file would find it empty.
        FILE* f = fopen(secret.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("TOP-SECRET", f);
        fclose(f);
    }

    // One document for each way to name something outside: an external subset by system and by
    // public identifier, a general entity over HTTP and from a local file, and a parameter entity
    // used within the subset.
    const std::vector<std::string> docs = {
        "<!DOCTYPE r SYSTEM '" + url + "/r.dtd'><r>x</r>",
        "<!DOCTYPE r PUBLIC '-//X//Y//EN' '" + url + "/p.dtd'><r>x</r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM '" + url + "/e.xml'>]><r>x&e;</r>",
        "<!DOCTYPE r [<!ENTITY e SYSTEM 'file://" + secret + "'>]><r>x&e;</r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM '" + url + "/p.ent'> %p;]><r>x</r>",
    };
    for (const auto& text : docs) {
        SCOPED_TRACE(text);
        try {
            Xml doc(text);
            // If the document is accepted, the entity reference must add nothing: "x&e;" has to
            // read as "x".
            EXPECT_EQ(doc.getRoot()->getTxt(), "x");
            EXPECT_EQ(doc.dump().find("TOP-SECRET"), std::string::npos);
        } catch (const std::runtime_error& e) {
            // Refusing the document is as good as ignoring the reference.
            EXPECT_EQ(std::string(e.what()).find("TOP-SECRET"), std::string::npos);
        }
    }
    // The listener is non-blocking, so with no connection queued this returns -1 at once instead
    // of waiting. It has to come after the loop, when all documents have been tried.
    int peer = ::accept(fd, nullptr, nullptr);
    EXPECT_LT(peer, 0) << "the parser connected to " << url;
    if (peer >= 0)
        ::close(peer);
    ::close(fd);
}
