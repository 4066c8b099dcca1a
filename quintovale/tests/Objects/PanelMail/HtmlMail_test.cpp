// The panel's HTML mails: the Markdown dialect in both forms, the MIME tree
// as a mail parser reads it, the reseller's logo and its fall-backs, and the
// ten-argument send through a reseller's SMTP settings to Postfix's
// smtp-sink.

#include "PanelMailFixture.h"

#include "server/Objects/PanelMail/HtmlMail.h"

#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/StringUtil.h"

#include <chrono>
#include <filesystem>

using json = nlohmann::json;
using panelmailtest::KeptMail;
using panelmailtest::PanelMailDb;

namespace {

// The plain text is compared as a whole, and an empty text switches that comparison off. The HTML
// is checked by pieces that must or must not occur, wherever they stand.
struct HtmlMailMarkdownCase {
    const char* what;
    std::string markdown;
    std::string text;             // the whole plain text, or
    std::vector<std::string> inText; // pieces it holds
    std::vector<std::string> inHtml;
    std::vector<std::string> notInHtml;
};

// Matched byte for byte against the renderer's output, here and in the test with the minimal
// template, so a change to the paragraph style has to be made in both places.
const std::string kHtmlMailP = "<p style=\"font-family: sans-serif; font-size: 16px; font-weight: normal; margin: 0; "
                       "margin-bottom: 10px;\">";
const std::string kHtmlMailH1 = "<h1 style=\"font-family: sans-serif; font-size: 24px; font-weight: bold; margin: 0; "
                        "margin-bottom: 10px;\">";

// The mail of customer 3 from the reseller's sender, rendered.
std::string htmlMailRendered(DB::Connection& conn, const std::string& markdown, const std::string& footer = "")
{
    // The sender, recipient, subject and footer are set before render, which puts them together
    // with the Markdown into the template. Customer 3 is fixed, so a test steers the logo through
    // the reseller rows above it.
    HtmlMail mail(conn, 3);
    mail.setFrom("panel@reseller.example", "Reseller Panel");
    mail.addTo("carla@example.org", "Carla");
    mail.setSubject("Your <b>access</b>");
    mail.setFooter(footer);
    mail.render(markdown);
    // Takes the place of a mail transport: send hands over the finished message, which is returned
    // as text without any network.
    KeptMail kept;
    mail.send(kept);
    return kept.message;
}

// The parts of a parsed tree, depth first.
void htmlMailParts(const json& node, std::vector<json>& out)
{
    // The node goes in before its children, which gives the tests fixed positions: 0 mixed, 1
    // related, 2 alternative, 3 plain text, 4 HTML and 5 the image. The function appends and does
    // not clear, so a caller reusing a vector must empty it first.
    out.push_back(node);
    // A leaf has no "parts" and yields an empty array, which ends the recursion.
    for (const json& child : node.value("parts", json::array()))
        htmlMailParts(child, out);
}

} // namespace

TEST(HtmlMailMarkdown, BothFormsFollowTheDialect)
{
    const HtmlMailMarkdownCase cases[] = {
        {"heading then text", "# Title\nSome text", "=====\nTitle\n=====\n\nSome text", {},
         {kHtmlMailH1 + "Title</h1>\n\n" + kHtmlMailP + "Some text</p>"}, {}},
        {"one line break stays one paragraph", "one\ntwo", "one\ntwo", {}, {kHtmlMailP + "one<br>two</p>"}, {}},
        {"a blank line makes two paragraphs", "one\n\ntwo", "one\n\ntwo", {},
         {kHtmlMailP + "one</p>\n\n" + kHtmlMailP + "two</p>"}, {"<br>"}},
        {"a raw link in bold", "see **[label](https://p.example/x){raw}**", "see *https://p.example/x*", {},
         {"<b><a href=\"https://p.example/x\">https://p.example/x</a></b>"}, {"label"}},
        {"a button: W = 8 for a four-byte label and a six-byte URL", "[Open](abcdef){button}",
         "+--------+\r\n| Open:  |\r\n| abcdef |\r\n+--------+", {},
         {"<a href=\"abcdef\" target=\"_blank\" style=\"border: solid 1px #990000;", ">Open</a></td>",
          "bgcolor=\"#3498db\"> <a", "\n<table role=\"presentation\"", "\n  <tbody>\n    <tr>\n      <td align=\"left\""},
         {}},
        {"a plain link stops the links after it", "[a](b) then [c](d){raw}", "[a](b) then [c](d){raw}", {},
         {"[a](b) then [c](d){raw}"}, {"<a "}},
        {"two italic words", "*one* and *two*", "/one/ and /two/", {}, {"<i>one</i> and <i>two</i>"}, {}},
        {"double asterisks are only bold", "a **bold** word", "a *bold* word", {}, {"a <b>bold</b> word"},
         {"<i>"}},
        {"inline code", "run `make all` now", "run \xc2\xbbmake all\xc2\xab now", {},
         {"run <code>make all</code> now"}, {}},
        {"lines of the caller's HTML are neither wrapped nor broken", "<div>raw</div>\n<div>html</div>",
         "<div>raw</div>\n<div>html</div>", {}, {"<div>raw</div>\n<div>html</div>"}, {"<p", "<br>"}},
    };
    for (const HtmlMailMarkdownCase& c : cases) {
        std::string text, html;
        // One call produces both forms from the same source, so each case checks that they agree
        // on the dialect.
        HtmlMail::renderMd(c.markdown, &text, &html);
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text) << c.what;
        }
        for (const std::string& piece : c.inHtml)
            EXPECT_NE(html.find(piece), std::string::npos) << c.what << "\n" << html;
        for (const std::string& piece : c.notInHtml)
            EXPECT_EQ(html.find(piece), std::string::npos) << c.what << "\n" << html;
    }
    // Every line of the button box is W + 2 bytes long.
    std::string text, html;
    // Here the label is much shorter than the URL and the URL alone sets the width: it has 34
    // bytes, so W is 36 and each line has 38.
    HtmlMail::renderMd("[Go](https://panel.example/reset?code=1){button}", &text, &html);
    for (const std::string& line : StringUtil::split<std::vector<std::string>>(text, "\n", false, true)) {
        std::string l = line;
        // The lines of the box are parted by CR LF while the split is at the line feed, so the
        // carriage return is still there on all but the last line.
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        EXPECT_EQ(l.size(), std::string("https://panel.example/reset?code=1").size() + 4) << text;
    }
}

TEST(HtmlMailMarkdown, HostileMarkupEndsBoundedAndInTime)
{
    // Links whose URL carries more link syntax: each replacement writes the
    // URL twice, so without a bound the text would keep matching and grow.
    std::string nested;
    // Makes 2000 openings of 4 bytes, a core of 7 and 2000 closings of 6, together 20007 bytes in
    // which each link's URL contains the next link.
    for (int i = 0; i < 2000; ++i)
        nested += "[x](";
    nested += "y){raw}";
    for (int i = 0; i < 2000; ++i)
        nested += "){raw}";
    // The other inputs aim at the remaining rules: asterisks that never enclose a word, thousands
    // of blank lines before the first text, and 3000 separate italic words.
    const std::string inputs[] = {
        nested,
        std::string(16000, '*'),
        std::string(8000, '\n') + "x",
        [] {
            // The string is built in a lambda called on the spot, because an array element needs
            // an expression and not a loop.
            std::string s;
            for (int i = 0; i < 3000; ++i)
                s += "*a* ";
            return s;
        }(),
    };
    for (const std::string& input : inputs) {
        // The steady clock is not moved by changes of the system time, so the measured span cannot
        // be distorted by them.
        const auto start = std::chrono::steady_clock::now();
        std::string text, html;
        HtmlMail::renderMd(input, &text, &html);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The limit is wide so that a slow or instrumented build passes too. It is meant to catch
        // runaway growth of the work, not to measure speed. The message shows the first 40 bytes,
        // as the inputs run to thousands.
        EXPECT_LT(seconds, 60) << input.substr(0, 40);
        // The bound is 2097152 bytes, roughly a hundred times the longest input. It leaves room
        // for the markup but not for text that doubles with each nested link.
        EXPECT_LE(html.size(), 2u << 20) << input.substr(0, 40);
        EXPECT_LE(text.size(), 2u << 20) << input.substr(0, 40);
    }
}

// Adds nothing to the base fixture but gives these tests a suite name of their own, which the
// instantiation at the end refers to.
class HtmlMails : public PanelMailDb {};

TEST_P(HtmlMails, AMailClientReadsTheTreeTheTemplateAndTheResellersLogo)
{
    // Only the start resembles a PNG. The test compares the bytes that arrive, so no real picture
    // is needed, and the text makes this logo differ from the default one.
    const std::string brand = "\x89PNG brand of R100";
    std::ofstream(dir.file("htdocs/brand.png"), std::ios::binary) << brand;
    // Gives the provider a logo name as well, so that a search starting at the top or passing over
    // customer 2 would not end up with the brand file.
    exec("UPDATE RESELLERS SET RES_LOGO='provider.png' WHERE RES_CUSTOMERID=1");
    reseller(2, "RES_LOGO", "'brand.png'");
    const std::string message =
        htmlMailRendered(*conn, "# Hello\nYour login is **c200**.", "R100 Hosting\nMain street 1");
    // The message is read back through a parser rather than compared as text, so boundaries and
    // transfer encodings may vary while the structure may not.
    const json parsed = panelmailtest::parseMail(message, dir.path());
    ASSERT_FALSE(parsed.contains("error")) << parsed.dump();

    // mixed > related > (alternative > (plain, html), inline logo)
    std::vector<json> parts;
    htmlMailParts(parsed, parts);
    std::vector<std::string> types;
    for (const json& p : parts) {
        types.push_back(p["type"]);
        // The parser also lists irregularities it tolerated, and a well-formed mail has none in
        // any part.
        EXPECT_TRUE(p["defects"].empty()) << p.dump();
    }
    // Fixes the order of the tree, on which the numbered accesses below rely.
    EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "multipart/related", "multipart/alternative",
                                               "text/plain", "text/html", "image/png"}));
    const json& plain = parts[3];
    const json& html = parts[4];
    const json& logo = parts[5];
    // The footer follows a line of two hyphens and a blank, the usual signature separator in
    // plain-text mail. The separator has CR LF, while line breaks from the Markdown and the footer
    // stay as they were given.
    EXPECT_EQ(plain["text"], "=====\nHello\n=====\n\nYour login is *c200*.\r\n-- \r\nR100 Hosting\nMain street 1");
    const std::string page = html["text"];
    EXPECT_NE(page.find("<title>Your <b>access</b></title>"), std::string::npos) << page;
    EXPECT_NE(page.find("Your login is <b>c200</b>."), std::string::npos) << page;
    // The same footer in HTML: its line feed has become a break, since a bare one would show as a
    // space.
    EXPECT_NE(page.find("<div>R100 Hosting<br>Main street 1</div>"), std::string::npos) << page;
    EXPECT_EQ(page.find("designer"), std::string::npos) << "comments are taken out: " << page;
    EXPECT_EQ(page.find("###"), std::string::npos) << page;
    // The customer's nearest reseller with a logo, not the provider above.
    EXPECT_EQ(logo["hex"], panelmailtest::hexOf(brand));
    // The angle brackets belong to the Content-ID header. The page refers to the same part as
    // cid:logo, so both names have to stay in step or the picture is not found.
    EXPECT_EQ(logo["cid"], "<logo>");
    EXPECT_NE(logo["disposition"].get<std::string>().find("inline"), std::string::npos);
    // These headers mark the mail as sent by a machine, which asks auto-responders not to answer
    // it.
    EXPECT_EQ(parsed["headers"]["Auto-Submitted"], "auto-generated");
    EXPECT_EQ(parsed["headers"]["Precedence"], "bulk");
    EXPECT_EQ(parsed["headers"]["X-Auto-Response-Suppress"], "All");
}

TEST_P(HtmlMails, ALogoThatCannotBeReadOrLiesOutsideTheDocumentsGivesTheDefault)
{
    // A file beside the web documents that no setting may attach.
    std::ofstream(dir.file("secret.png"), std::ios::binary) << "SECRET BYTES";
    // The logo is pasted into the SQL statement, so it carries its own quotes. An error line is
    // expected where a name is set but cannot be used, not where none is set.
    struct Case {
        const char* what;
        const char* logo; // RES_LOGO of the reseller, null for none
        bool errorLine;
    } cases[] = {
        {"no reseller logo", nullptr, false},
        {"a missing file", "'gone.png'", true},
        {"a path out of the documents", "'../secret.png'", true},
        {"an absolute path", "'/etc/passwd'", true},
    };
    for (const Case& c : cases) {
        // Clears the other resellers' rows too, otherwise a logo further up could be inherited in
        // place of the default.
        exec("DELETE FROM RESELLERS");
        if (c.logo)
            reseller(2, "RES_LOGO", c.logo);
        // Created inside the loop, so the lines counted below come from this case alone.
        testsupport::CaptureChannel log(Log::DEBUG);
        const std::string message = htmlMailRendered(*conn, "Hi");
        const json parsed = panelmailtest::parseMail(message, dir.path());
        std::vector<json> parts;
        htmlMailParts(parsed, parts);
        // The image part is there in each case, since falling back changes its content and not the
        // shape of the tree.
        ASSERT_EQ(parts.size(), 6u) << c.what << parsed.dump();
        EXPECT_EQ(parts[5]["hex"], panelmailtest::hexOf(panelmailtest::kDefaultLogo)) << c.what;
        EXPECT_EQ(message.find("SECRET"), std::string::npos) << c.what;
        size_t lines = 0;
        for (const auto& [level, text] : log.got)
            if (text.find("Can't load logo '") == 0 && text.find("', using default logo") != std::string::npos) {
                ++lines;
                EXPECT_EQ(level, Log::ERR);
            }
        // Exactly one line per mail: a second report of the same logo would fail as well.
        EXPECT_EQ(lines, c.errorLine ? 1u : 0u) << c.what;
    }
}

TEST_P(HtmlMails, TemplateWithoutLogoOrWithoutTemplate)
{
    // No "cid:logo": no image part.
    archive({{"res/_mail.html", "<html>###CONTENT###</html>"}, {"res/logo.png", panelmailtest::kDefaultLogo}});
    json parsed = panelmailtest::parseMail(htmlMailRendered(*conn, "Hi"), dir.path());
    std::vector<json> parts;
    htmlMailParts(parsed, parts);
    // One part less than usual, and the missing one is the last, so the plain text and the HTML
    // keep their positions 3 and 4.
    ASSERT_EQ(parts.size(), 5u) << parsed.dump();
    // With so small a template the whole page can be compared, which also shows that the content
    // takes the place of the placeholder and nothing else is added.
    EXPECT_EQ(parts[4]["text"], "<html>" + kHtmlMailP + "Hi</p></html>");
    // An empty footer leaves no separator and no placeholder.
    EXPECT_EQ(parts[3]["text"], "Hi");

    // With the logo referenced but no default in the archive the image part
    // stays empty.
    archive({{"res/_mail.html", "<img src=\"cid:logo\">###CONTENT###"}});
    // htmlMailParts appends, so without this the five parts of the previous mail would be counted
    // again.
    parts.clear();
    htmlMailParts(panelmailtest::parseMail(htmlMailRendered(*conn, "Hi"), dir.path()), parts);
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[5]["size"], 0);

    // Without a template the body is not touched: one plain part.
    archive({{"res/logo.png", panelmailtest::kDefaultLogo}});
    parsed = panelmailtest::parseMail(htmlMailRendered(*conn, "Hi"), dir.path());
    EXPECT_EQ(parsed["type"], "text/plain");
    EXPECT_FALSE(parsed.contains("parts"));
}

// The provider's relay may listen on the panel's own host (a reseller's
// may not: PanelSmtp_test.cpp).
TEST_P(HtmlMails, SentThroughTheOwnersSmtpSettingsToARealServer)
{
    RealService svc;
    std::string spool;
    const int port = svc.startSmtpSink("", &spool);
    // Declared ahead of the curl set-up that uses its loop. The cleanup in the last line of the
    // test comes before this object is destroyed.
    panelmailtest::MailLoop lt;
    cURLpp::init(nullptr, 3);
    cURLpp::init(&lt.loop, 3);

    // Customer 2 has no settings of its own: its owner's with a sender.
    reseller(1, "RES_MAILSENDER, RES_MAILSENDERNAME, RES_MAILFOOTER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT",
             "'panel@reseller.example', 'Reseller Panel', 'R100', 1, '127.0.0.1', " + std::to_string(port));
    // Must exist before sendMail, because the end of the transfer is recognised by a log line.
    testsupport::CaptureChannel log(Log::DEBUG);
    // The placeholders are filled in before the Markdown is rendered: the link's target becomes
    // the panel's base address with /panel added, and the raw form then shows that address in
    // place of the label.
    HtmlMail::sendMail(*conn, 2, "Carla Zorn", "carla@example.org", "Login alert",
                       "Login at **[link](###URL###){raw}** from ###IP###\nTime: ###TS###", "en", "No/Such_Zone",
                       "192.0.2.7", "https://panel.example:8443");
    // The server has the whole mail once the transfer has ended.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto& [level, line] : log.got)
            if (line.find(" successfully sent.") != std::string::npos)
                return true;
        return false;
    }));
    std::vector<std::string> files;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        // The lambda may run several times, so the list is emptied on each try.
        files.clear();
        for (const auto& e : std::filesystem::directory_iterator(spool))
            files.push_back(e.path());
        return !files.empty();
    }));
    const std::string dump = testsupport::readFile(files[0]);
    EXPECT_NE(dump.find("carla@example.org"), std::string::npos) << dump;
    // The sink's file can start with lines of its own, so the mail is cut out from its From header
    // onwards before it is parsed.
    const size_t body = dump.find("From: ");
    ASSERT_NE(body, std::string::npos) << dump;
    const json parsed = panelmailtest::parseMail(dump.substr(body), dir.path());
    std::vector<json> parts;
    htmlMailParts(parsed, parts);
    ASSERT_GE(parts.size(), 5u) << parsed.dump();
    const std::string text = parts[3]["text"];
    EXPECT_NE(text.find("Login at *https://panel.example:8443/panel* from 192.0.2.7"), std::string::npos) << text;
    // An unknown zone: the time is given in UTC.
    EXPECT_NE(text.find(" UTC"), std::string::npos) << text;
    // (smtp-sink writes its files with plain line feeds.)
    EXPECT_NE(text.find("\n-- \nR100"), std::string::npos) << text;
    EXPECT_EQ(parsed["headers"]["Subject"], "Login alert");
    EXPECT_NE(parsed["headers"]["From"].get<std::string>().find("panel@reseller.example"), std::string::npos);

    // A customer whose own and owner's rows have no sender gets nothing and
    // raises nothing.
    exec("UPDATE RESELLERS SET RES_MAILSENDER=''");
    // The captured log runs on through the whole test, so the count is taken before and after the
    // second send. It has to stay at 1, which shows that no further transfer was begun.
    size_t started = 0;
    for (const auto& [level, line] : log.got)
        started += line.find("Starting to send email (smtp) ") == 0;
    EXPECT_EQ(started, 1u);
    EXPECT_NO_THROW(HtmlMail::sendMail(*conn, 2, "", "carla@example.org", "Nothing", "text", "en", "UTC", "", ""));
    size_t startedAfter = 0;
    for (const auto& [level, line] : log.got)
        startedAfter += line.find("Starting to send email (smtp) ") == 0;
    EXPECT_EQ(startedAfter, 1u);
    cURLpp::cleanup();
}

QV_ON_BOTH_BACKENDS(HtmlMails);
