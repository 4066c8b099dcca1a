// Mail composition, read back by Python's email package the way a mail
// program reads it: header encoding, address lists and their folding, the
// MIME tree with attachments and inline parts, and the refusal of header
// texts that would add header lines or recipients.

#include "httpclient/Peers.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Mail.h"
#include "libtessel/Util/MailTransport.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// Stands where the panel's mail spool stands: a transport that keeps what
// it is handed.
struct Recorder : MailTransport {
    // Each call overwrites what the previous one left, so a recorder used for two mails shows just
    // the last one, while calls keeps counting. Taking the message by rvalue reference lets the
    // test move the text instead of copying it.
    void send(const std::string& f, std::list<std::string> r, std::string&& m) override
    {
        from = f;
        recipients = std::move(r);
        message = std::move(m);
        ++calls;
    }
    std::string from;
    std::list<std::string> recipients;
    std::string message;
    // Stays 0 when composing a mail throws before the transport is reached; the tests for refused
    // mails rely on that.
    int calls = 0;
};

std::string headerBlock(const std::string& message)
{
    // Cuts before the first empty line, so the CR LF that ends the last header line is not part of
    // the result. If there is no empty line, find returns npos and the whole message comes back.
    return message.substr(0, message.find("\r\n\r\n"));
}

std::vector<std::string> headerLines(const std::string& message)
{
    // Splitting at CR alone leaves the LF at the front of each line after the first: "A: 1\r\nB:
    // 2" gives "A: 1" and "\nB: 2". rawHeader strips that LF; other callers would have to do the
    // same.
    return StringUtil::split<std::vector<std::string>>(headerBlock(message), "\r", false, true);
}

// Header lines with their continuation lines, as written.
std::vector<std::string> rawHeader(const std::string& message, const std::string& name)
{
    std::vector<std::string> out;
    // True while the lines being read belong to the wanted header. Any line that neither starts it
    // nor begins with a blank switches it off, so continuation lines of other headers are not
    // collected.
    bool in = false;
    for (std::string line : headerLines(message)) {
        if (!line.empty() && line[0] == '\n')
            line.erase(0, 1);
        // The name must stand at the start of the line and in this exact case. "To" therefore does
        // not pick up a "Reply-To:" line.
        if (StringUtil::startsWith(line, name + ":")) {
            in = true;
            out.push_back(line);
        } else if (in && !line.empty() && line[0] == ' ') {
            out.push_back(line);
        } else {
            in = false;
        }
    }
    return out;
}

// The smallest mail the tests build on: it has the sender, recipient and subject that send insists
// on, plus a text body. Tests change one thing on top of it, and setters such as setFrom and
// setSubject replace the value given here, while addTo adds a second recipient.
Mail basicMail()
{
    Mail mail;
    mail.setFrom("panel@example.org", "Panel");
    mail.addTo("user@example.net", "");
    mail.setSubject("Hello");
    mail.body().setContent("Body text\r\n");
    return mail;
}

// Returns the decoded payload of a parsed MIME part. The string is built from the byte range and
// not from a C string, so NUL bytes inside binary attachments survive and lengths compare
// correctly.
std::string b64(const nlohmann::json& part)
{
    std::vector<unsigned char> bytes;
    Base64::decode(part["payload_b64"].get<std::string>(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

TEST(Mail, SinglePartMail)
{
    Recorder t;
    Mail mail = basicMail();
    mail.setOrganization("Hosting AG");
    mail.send(t);
    ASSERT_EQ(t.calls, 1);
    // The transport gets the bare address without the display name, whereas the From header below
    // carries both.
    EXPECT_EQ(t.from, "panel@example.org");
    EXPECT_EQ(t.recipients, (std::list<std::string>{"user@example.net"}));

    // Every header line ends with CR LF; no bare line feed in the block.
    const std::string head = headerBlock(t.message);
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n') {
            EXPECT_EQ(head[i - 1], '\r') << "bare LF at " << i;
        }
    }
    // A mail without child parts goes out without this header; the multipart test expects it to be
    // present.
    EXPECT_EQ(t.message.find("MIME-Version"), std::string::npos);
    EXPECT_TRUE(StringUtil::startsWith(t.message, "From: Panel <panel@example.org>\r\nOrganization: Hosting AG\r\n"));
    // The id is a random (version 4) UUID, recognisable by the 4 that opens the third group,
    // followed by the domain of the sender address. The surrounding CR LF pairs make sure that it
    // fills a header line of its own.
    EXPECT_TRUE(RegEx("\r\nMessage-ID: <[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}@example\\.org>\r\n",
                      0)
                    .match(t.message, 0))
        << t.message;
    EXPECT_TRUE(RegEx("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}\r\n",
                      0)
                    .match(t.message, 0))
        << t.message;
    EXPECT_NE(t.message.find("\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"
                             "\r\nBody text\r\n"),
              std::string::npos)
        << t.message;

    auto parsed = httptest::parseMail(t.message);
    EXPECT_EQ(parsed["subject"], "Hello");
    EXPECT_EQ(parsed["organization"], "Hosting AG");
    EXPECT_EQ(parsed["from"], nlohmann::json::parse(R"([["Panel","panel@example.org"]])"));
    EXPECT_EQ(parsed["body"]["content_type"], "text/plain");
    EXPECT_EQ(parsed["body"]["params"]["charset"], "UTF-8");
    // The parser hands text bodies over with its own line ends.
    EXPECT_EQ(b64(parsed["body"]), "Body text\n");
    EXPECT_TRUE(parsed["body"]["defects"].empty());
}

// Covers encode directly, row by row, and then a whole mail through the parser. The flag named
// phrase marks display names, where more characters force an encoding than in free text such as a
// subject.
TEST(Mail, EncodedWords)
{
    Mail mail;
    const std::string sixtyAscii(60, 'a');
    struct Row {
        const char* what;
        std::string text;
        bool phrase;
        std::string expected;
    };
    // The form depends on the share of non-ASCII bytes: "Grüße" has 4 in 7 bytes and becomes Q,
    // sixty letters plus "ä" have 2 in 62 and become B. A name such as "a=b" has none, yet needs
    // encoding as a phrase, and so also comes out as B. In Q form a blank turns into "_", which is
    // why a real underscore must be written as =5f, and a question mark as =3f because it delimits
    // the encoded word.
    const std::vector<Row> rows = {
        {"empty", "", false, ""},
        {"plain ASCII", "Hello World", false, "Hello World"},
        {"plain ASCII name", "John Doe", true, "John Doe"},
        {"dense non-ASCII: Q", "Grüße", false, "=?UTF-8?Q?Gr=c3=bc=c3=9fe?="},
        {"sparse non-ASCII: B", sixtyAscii + "ä", false, "=?UTF-8?B?" + Base64::encode(sixtyAscii + "ä") + "?="},
        {"blank and underscore", "ä b_c", false, "=?UTF-8?Q?=c3=a4_b=5fc?="},
        {"specials in Q", "ü(a),@.?", false, "=?UTF-8?Q?=c3=bc=28a=29=2c=40=2e=3f?="},
        {"equals sign in a name", "a=b", true, "=?UTF-8?B?YT1i?="},
        {"angle bracket in a name", "x <y>", true, "=?UTF-8?B?" + Base64::encode(std::string("x <y>")) + "?="},
        {"double quote in a name", "a\"b", true, "=?UTF-8?B?" + Base64::encode(std::string("a\"b")) + "?="},
        {"equals sign outside a name stays", "a=b", false, "a=b"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(mail.encode(r.text, r.phrase), r.expected) << r.what;

    // A mail program decodes them back.
    Recorder t;
    Mail m = basicMail();
    m.setSubject("Grüße aus " + sixtyAscii);
    // The double quotes together with the umlauts check that a name needing encoding for both
    // reasons comes back unchanged.
    m.setFrom("panel@example.org", "Jürgen \"JJ\" Müller");
    m.send(t);
    auto parsed = httptest::parseMail(t.message);
    EXPECT_EQ(parsed["subject"], "Grüße aus " + sixtyAscii);
    EXPECT_EQ(parsed["from"][0][0], "Jürgen \"JJ\" Müller");
    EXPECT_EQ(parsed["from"][0][1], "panel@example.org");
}

// Each name goes through the From and the To header, since both place a display name in front of
// an address. What counts is the parser's view of the address list, not the exact spelling in the
// message.
TEST(Mail, DisplayNamesCannotAddRecipients)
{
    // Names as an attacker would type them into a contact form: a mail
    // program must still see exactly one recipient, with the name intact.
    const std::vector<std::string> names = {
        "Doe, John",
        "a\", evil@attacker.example, \"b",
        "team: evil@attacker.example;",
        "x <evil@attacker.example>",
        "Müller, \"Hans\" <evil@attacker.example>",
        "(comment) evil@attacker.example",
        "back\\slash, evil@attacker.example",
    };
    for (const std::string& name : names) {
        Recorder t;
        Mail mail;
        mail.setFrom("panel@example.org", name);
        mail.addTo("victim@example.org", name);
        mail.setSubject("s");
        mail.send(t);
        auto parsed = httptest::parseMail(t.message);
        // Asserted, not just expected, because the next checks index into the list.
        ASSERT_EQ(parsed["to"].size(), 1u) << name << "\n" << t.message;
        EXPECT_EQ(parsed["to"][0][1], "victim@example.org") << name;
        EXPECT_EQ(parsed["to"][0][0], name) << name;
        ASSERT_EQ(parsed["from"].size(), 1u) << name;
        EXPECT_EQ(parsed["from"][0][1], "panel@example.org") << name;
        // The list for the transport comes from the addresses passed to addTo, so text inside a
        // display name must not show up here either.
        EXPECT_EQ(t.recipients, (std::list<std::string>{"victim@example.org"}));
    }
    // The plain case keeps its readable form.
    Recorder t;
    Mail mail = basicMail();
    mail.setFrom("panel@example.org", "Doe, John");
    mail.send(t);
    // A comma alone leads to a quoted string and not to an encoded word; without the quotes the
    // comma would split the name into two list entries.
    EXPECT_TRUE(StringUtil::startsWith(t.message, "From: \"Doe, John\" <panel@example.org>\r\n"));
}

// Each row makes one setter call with an unacceptable text. The setter itself has to throw, and
// the mail must remain usable afterwards with its earlier values.
TEST(Mail, HeaderTextsWithLineBreaksOrControlCharactersAreRefused)
{
    struct Row {
        const char* what;
        std::function<void(Mail&)> apply;
    };
    // The NUL row passes the length 4 explicitly, as a string built from the plain literal would
    // end after "Hi". In the last two rows addChild has already succeeded when the exception
    // comes, so the mail sent later still holds that extra, partly filled child.
    const std::vector<Row> rows = {
        {"subject with CR LF", [](Mail& m) { m.setSubject("Hi\r\nBcc: evil@attacker.example"); }},
        {"subject with LF", [](Mail& m) { m.setSubject("Hi\nBcc: evil@attacker.example"); }},
        {"subject with NUL", [](Mail& m) { m.setSubject(std::string("Hi\0x", 4)); }},
        {"sender name", [](Mail& m) { m.setFrom("a@example.org", "Name\r\nTo: evil@attacker.example"); }},
        {"sender address", [](Mail& m) { m.setFrom("a@example.org\r\nBcc: e@x", ""); }},
        {"recipient name", [](Mail& m) { m.addTo("v@example.org", "x\rBcc: evil@attacker.example"); }},
        {"recipient address with CR", [](Mail& m) { m.addTo("v@example.org\r\nCc: e@x", ""); }},
        {"recipient address with comma", [](Mail& m) { m.addTo("v@example.org, evil@attacker.example", ""); }},
        {"recipient address with brackets", [](Mail& m) { m.addTo("v@example.org> <evil@attacker.example", ""); }},
        {"recipient address with blank", [](Mail& m) { m.addTo("v@example.org evil@attacker.example", ""); }},
        {"organization with tab", [](Mail& m) { m.setOrganization("a\tb"); }},
        {"organization with DEL", [](Mail& m) { m.setOrganization("a\x7f"); }},
        {"extra header value", [](Mail& m) { m.setHeader("X-Tag", "v\r\nBcc: evil@attacker.example"); }},
        {"extra header name with colon", [](Mail& m) { m.setHeader("Bcc: evil@attacker.example\r\nX", "v"); }},
        {"extra header name with blank", [](Mail& m) { m.setHeader("X Tag", "v"); }},
        {"empty header name", [](Mail& m) { m.setHeader("", "v"); }},
        {"content type", [](Mail& m) { m.body().setContentType("text/plain\r\nBcc: e@x"); }},
        {"attachment name", [](Mail& m) { m.body().addChild("").setContentFile("a\r\nb.pdf"); }},
        {"content id", [](Mail& m) { m.body().addChild("image/png").setInline("id\r\nX: y"); }},
    };
    for (const Row& row : rows) {
        Mail mail = basicMail();
        EXPECT_THROW(row.apply(mail), Mail::MailException) << row.what;
        Recorder t;
        // Sending after the refusal shows that no part of the rejected text was stored before the
        // exception was thrown.
        mail.send(t);
        EXPECT_EQ(t.message.find("evil@attacker.example"), std::string::npos) << row.what;
        auto parsed = httptest::parseMail(t.message);
        // On a non-const json object, operator[] creates a null for an unknown key, so this holds
        // whether the parser reports an absent header as null or leaves it out.
        EXPECT_TRUE(parsed["bcc"].is_null()) << row.what;
        EXPECT_TRUE(parsed["cc"].is_null()) << row.what;
        // Just the recipient from basicMail remains; a refused addTo must not leave an entry
        // behind.
        EXPECT_EQ(parsed["to"].size(), 1u) << row.what;
    }
}

TEST(Mail, ToHeaderIsFoldedBelowEightyOneCharacters)
{
    Recorder t;
    Mail mail;
    mail.setFrom("panel@example.org", "");
    mail.setSubject("fold");
    std::vector<std::pair<std::string, std::string>> people;
    for (int i = 0; i < 6; ++i) {
        // The name has 35 characters and the address 36, so an entry "name <address>" takes 74.
        // With "To: " in front and a comma behind, the first line has 79 characters, and a second
        // entry can't fit on it. Each recipient thus lands on its own line.
        people.emplace_back("person" + std::to_string(i) + "@long-domain-name.example.org",
                            "Recipient Number " + std::to_string(i) + " With A Long Name");
        mail.addTo(people.back().first, people.back().second);
    }
    mail.send(t);

    auto lines = rawHeader(t.message, "To");
    ASSERT_GT(lines.size(), 2u) << t.message;
    EXPECT_TRUE(StringUtil::startsWith(lines[0], "To: Recipient Number 0 With A Long Name <"));
    for (size_t i = 0; i < lines.size(); ++i) {
        // The limit of 80 is measured without CR LF, which headerLines and rawHeader have removed.
        // The comma before a fold counts towards it.
        EXPECT_LE(lines[i].size(), 80u) << lines[i];
        if (i > 0) {
            EXPECT_EQ(lines[i][0], ' ') << lines[i];
        }
        // Folds come after the comma between two entries, never inside one. The last line closes
        // with the bracket of its address.
        EXPECT_EQ(lines[i].back(), i + 1 < lines.size() ? ',' : '>') << lines[i];
    }
    auto parsed = httptest::parseMail(t.message);
    ASSERT_EQ(parsed["to"].size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(parsed["to"][i][0], people[i].second);
        EXPECT_EQ(parsed["to"][i][1], people[i].first);
    }
    std::list<std::string> expected;
    for (const auto& p : people)
        expected.push_back(p.first);
    EXPECT_EQ(t.recipients, expected);

    // A first entry longer than a line still stays on the "To:" line.
    Recorder one;
    Mail longMail = basicMail();
    // This address is 102 characters long, more than a line may hold. It can't be broken, so it
    // moves as a whole to a continuation line, which then exceeds the usual limit.
    longMail.addTo(std::string(90, 'x') + "@example.org", "");
    longMail.send(one);
    auto longLines = rawHeader(one.message, "To");
    ASSERT_EQ(longLines.size(), 2u);
    EXPECT_EQ(longLines[0], "To: user@example.net,");
    EXPECT_EQ(longLines[1], " " + std::string(90, 'x') + "@example.org");
}

// Builds mixed(related(alternative(plain, html), image), pdf, txt, gif) and walks the same tree in
// the parser's result. The image sits next to the alternative part inside the related part, so
// that the HTML can refer to it by its content id.
TEST(Mail, MultipartTreeWithInlineImageAndAttachments)
{
    qvtest::TempDir dir;
    // Contains a NUL and bytes above 127, hence the length from sizeof less the terminator; a
    // conversion from a C string would stop after the first line.
    static const char kHead[] = "%PDF-1.4\n\0\x01\x02\xff binary";
    std::string pdf(kHead, sizeof(kHead) - 1);
    for (int i = 0; i < 100; ++i)
        pdf += static_cast<char>(i * 37);
    tlstest::writeFile(dir.file("report.pdf"), pdf);
    // The explicit length 8 covers exactly the PNG signature. With 308 bytes in total, the Base64
    // text has 412 characters and must be wrapped.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x42');

    Recorder t;
    Mail mail;
    mail.setFrom("panel@example.org", "Panel");
    mail.addTo("user@example.net", "User");
    mail.setSubject("Your invoice");
    mail.setHeader("X-Mailer", "quintovale");
    Mail::MailPart& root = mail.body();
    root.setContentType("multipart/mixed");
    // Content set on a part that has children is not sent; the check of the preamble below shows
    // the fixed text in its place.
    root.setContent("replaced by the preamble");
    Mail::MailPart& related = root.addChild("multipart/related");
    Mail::MailPart& alternative = related.addChild("multipart/alternative");
    alternative.addChild("text/plain").setContent("Plain text äöü\r\n");
    alternative.addChild("text/html").setContent("<p>HTML <img src=\"cid:logo\"></p>\r\n");
    Mail::MailPart& image = related.addChild("");
    // With a pointer and a length the name is not opened as a file, so this path need not exist.
    // It still supplies the content type, taken from the ending because the part was added with an
    // empty type.
    image.setContentFile("/var/lib/x/logo.png", reinterpret_cast<const unsigned char*>(png.data()), png.size());
    // Switches the disposition from attachment to inline and sets the content id. The id is given
    // bare, the header adds the angle brackets, and the HTML above refers to it as "cid:logo".
    image.setInline("logo");
    root.addChild("").setContentFile(dir.file("report.pdf"));
    root.addChild("").setContentFile("we \"quote\".txt", reinterpret_cast<const unsigned char*>("hi"), 2);
    // The file does not exist. Sending still succeeds, and the part arrives with its name and type
    // but an empty payload.
    root.addChild("").setContentFile(dir.file("missing.gif"));
    mail.send(t);

    EXPECT_NE(t.message.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(t.message.find("\r\nX-Mailer: quintovale\r\n"), std::string::npos);
    // Base64 bodies keep their lines short.
    for (const std::string& line : StringUtil::split<std::vector<std::string>>(t.message, "\n", false, true))
        EXPECT_LE(line.size(), 80u) << line;

    auto parsed = httptest::parseMail(t.message);
    // From here on the json is read through const references. There operator[] must not be used
    // with a missing key, which is why the optional "name" is tested with contains and the child
    // counts are asserted before indexing.
    const auto& body = parsed["body"];
    EXPECT_EQ(body["content_type"], "multipart/mixed");
    EXPECT_EQ(body["preamble"], "This is a multi-part message in MIME format.");
    EXPECT_TRUE(body["defects"].empty()) << body.dump();
    ASSERT_EQ(body["children"].size(), 4u);

    const auto& rel = body["children"][0];
    EXPECT_EQ(rel["content_type"], "multipart/related");
    ASSERT_EQ(rel["children"].size(), 2u);
    const auto& alt = rel["children"][0];
    EXPECT_EQ(alt["content_type"], "multipart/alternative");
    ASSERT_EQ(alt["children"].size(), 2u);
    EXPECT_EQ(alt["children"][0]["content_type"], "text/plain");
    EXPECT_EQ(alt["children"][0]["params"]["charset"], "UTF-8");
    EXPECT_EQ(alt["children"][0]["cte"], "8bit");
    EXPECT_EQ(b64(alt["children"][0]), "Plain text äöü\n");
    EXPECT_EQ(alt["children"][1]["content_type"], "text/html");
    EXPECT_EQ(alt["children"][1]["params"]["charset"], "UTF-8");

    const auto& img = rel["children"][1];
    EXPECT_EQ(img["content_type"], "image/png");
    EXPECT_EQ(img["disposition"], "inline");
    EXPECT_EQ(img["content_id"], "<logo>");
    // The inline image gets no name parameter on its content type, unlike the attachment below.
    EXPECT_FALSE(img["params"].contains("name"));
    EXPECT_EQ(img["cte"], "base64");
    EXPECT_EQ(b64(img), png);

    const auto& att = body["children"][1];
    EXPECT_EQ(att["content_type"], "application/pdf");
    EXPECT_EQ(att["disposition"], "attachment");
    // Just the last component of the path is sent, so the temporary directory does not appear in
    // the mail.
    EXPECT_EQ(att["filename"], "report.pdf");
    EXPECT_EQ(att["params"]["name"], "report.pdf");
    EXPECT_EQ(b64(att), pdf);

    const auto& quoted = body["children"][2];
    EXPECT_EQ(quoted["content_type"], "text/plain");
    // The quotes have to be escaped in the header; otherwise the file name would end at the first
    // of them.
    EXPECT_EQ(quoted["filename"], "we \"quote\".txt");
    EXPECT_EQ(b64(quoted), "hi");

    const auto& missing = body["children"][3];
    EXPECT_EQ(missing["content_type"], "image/gif");
    EXPECT_EQ(missing["filename"], "missing.gif");
    EXPECT_EQ(b64(missing), "");
}

// The charset is added for text/plain and text/html, but not for every text type, as text/csv
// shows. A type that already names its charset must not get a second one.
TEST(Mail, ContentTypeParameters)
{
    struct Row {
        const char* type;
        const char* expectedLine;
    };
    const Row rows[] = {
        {"text/plain", "Content-Type: text/plain; charset=UTF-8\r\n"},
        {"text/html", "Content-Type: text/html; charset=UTF-8\r\n"},
        {"text/plain; charset=UTF-8", "Content-Type: text/plain; charset=UTF-8\r\n"},
        {"text/csv", "Content-Type: text/csv\r\n"},
    };
    for (const Row& row : rows) {
        Recorder t;
        Mail mail = basicMail();
        mail.body().setContentType(row.type);
        mail.send(t);
        EXPECT_NE(t.message.find(std::string("\r\n") + row.expectedLine), std::string::npos) << row.type;
        EXPECT_EQ(t.message.find("charset=UTF-8; charset"), std::string::npos) << row.type;
    }
}

// The ending is compared case-sensitively, so "a.PDF" falls back to application/octet-stream, and
// just the last ending counts: "a.tar.gz" is looked up as "gz", which has no type of its own.
TEST(Mail, ContentTypeFromTheFileName)
{
    const std::pair<const char*, const char*> rows[] = {
        {"a.gif", "image/gif"},        {"a.jpg", "image/jpeg"},
        {"a.pdf", "application/pdf"},  {"a.png", "image/png"},
        {"a.svg", "image/svg+xml"},    {"a.txt", "text/plain"},
        {"a.PDF", "application/octet-stream"}, {"a.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : rows) {
        Mail::MailPart part("");
        part.setContentFile(name, reinterpret_cast<const unsigned char*>("x"), 1);
        EXPECT_EQ(part.getContentType(), type) << name;
    }
    // A content type given before stays.
    Mail::MailPart given("application/x-custom");
    given.setContentFile("a.pdf", reinterpret_cast<const unsigned char*>("x"), 1);
    EXPECT_EQ(given.getContentType(), "application/x-custom");
}

// The same Mail object is sent twice, so send must leave it intact and draw a new boundary for
// each message.
TEST(Mail, BoundariesDifferBetweenRenderings)
{
    Mail mail = basicMail();
    mail.body().setContentType("multipart/mixed");
    mail.body().addChild("text/plain").setContent("x");
    Recorder a, b;
    mail.send(a);
    mail.send(b);
    RegEx boundary("boundary=\"--------[A-Za-z0-9]{16}\"", 0);
    EXPECT_TRUE(boundary.match(a.message, 0)) << a.message;
    auto cut = [](const std::string& m) {
        size_t p = m.find("boundary=\"");
        // Ten characters of boundary=", eight dashes, sixteen random characters and the closing
        // quote make 35; the cut takes one character more and so holds the whole value.
        return m.substr(p, 36);
    };
    EXPECT_NE(cut(a.message), cut(b.message));
}

TEST(Mail, MessageIdAndRequiredFields)
{
    {
        Recorder t;
        Mail mail = basicMail();
        // Spelled differently from the generated "Message-ID" on purpose: header names are
        // compared without regard to case, so this one replaces the generated id and keeps its own
        // spelling.
        mail.setHeader("Message-Id", "<custom@example.org>");
        mail.send(t);
        EXPECT_EQ(t.message.find("Message-ID:"), std::string::npos);
        EXPECT_NE(t.message.find("\r\nMessage-Id: <custom@example.org>"), std::string::npos);
        // Without '@' in the sender that custom id is what makes it work.
        Mail noAt = basicMail();
        noAt.setFrom("localuser", "");
        noAt.setHeader("message-id", "<x@y>");
        noAt.send(t);
        EXPECT_EQ(t.from, "localuser");
    }
    {
        Recorder t;
        Mail mail = basicMail();
        mail.setFrom("localuser", "");
        // The generated id needs the part after '@' of the sender. Without it send throws
        // std::out_of_range, not a MailException, and does so before the transport is called.
        EXPECT_THROW(mail.send(t), std::out_of_range);
        EXPECT_EQ(t.calls, 0);
    }
    struct Row {
        const char* expected;
        std::function<void(Mail&)> build;
    };
    // The last row sets nothing at all and still reports the sender, which shows that the sender
    // is checked before the others.
    const Row rows[] = {
        {"Missing sender address ('From:')", [](Mail& m) { m.addTo("a@b", ""); m.setSubject("s"); }},
        {"Missing recipient address ('To:')", [](Mail& m) { m.setFrom("a@b", ""); m.setSubject("s"); }},
        {"Missing subject", [](Mail& m) { m.setFrom("a@b", ""); m.addTo("c@d", ""); }},
        {"Missing sender address ('From:')", [](Mail&) {}},
    };
    for (const Row& row : rows) {
        Recorder t;
        // Starts from an empty Mail, not from basicMail, because that one already has the required
        // fields.
        Mail mail;
        row.build(mail);
        try {
            mail.send(t);
            // Reached only if send returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << row.expected;
        } catch (const Mail::MailException& e) {
            EXPECT_STREQ(e.what(), row.expected);
        }
        EXPECT_EQ(t.calls, 0);
    }
}

// The headers are set in the order X-b, X-A, X-b, Reply-To and must come out sorted by name.
// Setting X-b again replaces "2" with "3" instead of adding a second line.
TEST(Mail, ExtraHeadersInByteOrderOneValueEach)
{
    Recorder t;
    Mail mail = basicMail();
    mail.setHeader("X-b", "2");
    mail.setHeader("X-A", "1");
    mail.setHeader("X-b", "3");
    // Extra headers are written as given, without encoded words, unlike subject and display names.
    // A caller who needs encoding has to apply it first.
    mail.setHeader("Reply-To", "Ünïcode stays raw");
    mail.send(t);
    const std::string head = headerBlock(t.message);
    size_t r = head.find("\r\nReply-To: Ünïcode stays raw");
    size_t a = head.find("\r\nX-A: 1");
    size_t b = head.find("\r\nX-b: 3");
    ASSERT_NE(r, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(r, a);
    EXPECT_LT(a, b);
    EXPECT_EQ(head.find("X-b: 2"), std::string::npos);
}

// Bytes given in memory stand for the attachment even when there are none:
// a local file that happens to carry the attachment's name stays unread.
TEST(Mail, EmptyAttachmentGivenInMemoryReadsNoFile)
{
    qvtest::TempDir dir;
    tlstest::writeFile(dir.file("notes.txt"), "local file contents");
    // An array can't have zero elements, so one byte is declared to get a valid pointer; the
    // length 0 passed below says that none of it belongs to the attachment.
    const unsigned char none[1] = {0};

    Recorder t;
    Mail mail = basicMail();
    mail.body().setContentType("multipart/mixed");
    mail.body().addChild("text/plain").setContent("see attachment\r\n");
    // The name is the full path of a file that exists and could be read. An empty length must
    // therefore not be taken as a request to load it.
    mail.body().addChild("").setContentFile(dir.file("notes.txt"), none, 0);
    mail.send(t);

    // The 19 bytes encode to 28 characters, short enough to stand on one line, so wrapping would
    // not hide them from this search.
    EXPECT_EQ(t.message.find(Base64::encode(std::string("local file contents"))), std::string::npos);
    auto parsed = httptest::parseMail(t.message);
    ASSERT_EQ(parsed["body"]["children"].size(), 2u);
    const auto& att = parsed["body"]["children"][1];
    EXPECT_EQ(att["filename"], "notes.txt");
    EXPECT_EQ(b64(att), "");
}
