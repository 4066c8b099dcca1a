/*
 * Checks the HTML elements that pages are built from, and the Page that fills a template and
 * answers a request with a content security policy. Elements are rendered straight into strings,
 * while the Page cases pass a handler to servePage, which runs it in a test server and returns the
 * response. The archive cases first write a cdb file with the external cdb tool, one of them with
 * an override directory beside it. They clear CdbCache before building a page and again at the
 * end, so that cached archives do not carry over between cases.
 */
#include "libtessel/Socket/Http/HtmlPage.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Cdb.h"

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>

namespace {

using httptest::Client;
using httptest::Server;

std::string renderTree(Html::Element& e)
{
    std::string out;
    e.render(out);
    return out;
}

TEST(PageElements, RenderAndSizeEstimate)
{
    struct Row {
        const char* what;
        // A factory rather than an object, so each row builds its element when its turn comes and
        // the loop's unique_ptr owns it.
        std::function<Html::Element*()> make;
        std::string markup;
    };
    // Text is escaped in strings, buttons and attributes but not in scripts: HTML does not decode
    // entities inside a script element, so an escaped && would break the code.
    const std::vector<Row> rows = {
        {"form with id and name", [] { return new Html::Form("f", "n"); }, "<form id=\"f\" name=\"n\">\n</form>\n"},
        {"bare form", [] { return new Html::Form(nullptr, nullptr); }, "<form>\n</form>\n"},
        {"form without validation",
            [] {
                auto* f = new Html::Form("login", nullptr);
                f->setNoValidate(true);
                return f;
            },
            "<form id=\"login\" novalidate>\n</form>\n"},
        {"button", [] { return new Html::Button("Sign in"); }, "<button>Sign in</button>"},
        {"button without text", [] { return new Html::Button(nullptr); }, "<button></button>"},
        {"script with nonce", [] { return new Html::Script("if (a < b && c) go();", "n0nce"); },
            "<script nonce=\"n0nce\">if (a < b && c) go();</script>"},
        {"script without nonce", [] { return new Html::Script("x()", ""); }, "<script>x()</script>"},
        {"string is escaped", [] { return new Html::String("a<b & \"c\" 'd'"); },
            "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<Html::Element> e(r.make());
        EXPECT_EQ(renderTree(*e), r.markup);
        // The estimate has to count the escaped form. In the last row 13 characters of text become
        // 40 characters of markup, and size() must give 40.
        EXPECT_EQ(e->size(), r.markup.size());
    }
}

TEST(PageElements, TreeRendersChildrenInOrderAndSumsSizes)
{
    Html::Form form("f", "n");
    form.add(new Html::String("<Name>"));
    // add returns the child it was given, not the form, so the next call nests a level deeper.
    Html::Element* button = form.add(new Html::Button("Go"));
    // A button's children are not rendered, and so not part of the markup.
    button->add(new Html::String("hidden"));
    form.add(new Html::Script("boot()", ""));
    const std::string expected =
        "<form id=\"f\" name=\"n\">\n&lt;Name&gt;<button>Go</button><script>boot()</script></form>\n";
    EXPECT_EQ(renderTree(form), expected);
    // size() adds up the whole subtree, rendered or not, so the button's unseen child makes the
    // estimate 6 larger than the markup.
    EXPECT_EQ(form.size(), expected.size() + std::string("hidden").size());
}

TEST(PageElements, ValuesFromOutsideCannotLeaveTheirAttributeOrElement)
{
    // The quotes in the id are written as &quot;, so onload remains part of the value and does not
    // become a second attribute.
    Html::Form form("x\" onload=\"evil()", nullptr);
    EXPECT_EQ(renderTree(form), "<form id=\"x&quot; onload=&quot;evil()\">\n</form>\n");
    Html::Button button("</button><script>evil()</script>");
    EXPECT_EQ(renderTree(button), "<button>&lt;/button&gt;&lt;script&gt;evil()&lt;/script&gt;</button>");
}

TEST(PageElements, ScriptHashIsTheCspSourceOfItsContent)
{
    // Independently computed: base64(sha256(content)).
    Html::Script s("window.boot({\"a\":1});", "ignored");
    // The nonce has no influence on the hash. The value comes without the single quotes a policy
    // needs; Page puts them around the sources it is given.
    EXPECT_EQ(s.getCspHash(), "sha256-yuTK9aIjzVv+lbjqXethixIGzsLlWFuRydI7Q799eDc=");
}

// Runs one GET against a server whose handler builds a page.
httptest::Response servePage(const std::function<void(HttpRequest&)>& handler, const std::string& extraHeaders = "")
{
    Server server;
    server.handler = handler;
    Client client(server);
    EXPECT_TRUE(client.send("GET /p HTTP/1.1\r\nHost: panel.example:8080\r\n" + extraHeaders + "\r\n"));
    auto r = client.next();
    EXPECT_TRUE(r.has_value());
    // A missing response has already been recorded as a failure; the empty one lets the callers'
    // comparisons run without touching an empty optional.
    return r.value_or(httptest::Response{});
}

TEST(Page, FillsPlaceholdersEscapedAndBuildsThePolicy)
{
    const std::string lang = "en";
    auto r = servePage([&](HttpRequest& req) {
        Html::Page page(req, lang,
            "<html lang=\"{{LANG}}\"{{RTLDIR}}><title>{{TITLE}}</title>"
            "<link href=\"{{PREFIX}}/res/app.css?{{HASH}}\"><script nonce=\"{{CSPNONCE}}\"></script>"
            "<main>{{CONTENT}}</main>{{TITLE}}</html>");
        page.setTitle("Acme <Hosting> & \"Co\"");
        page.setUrlPrefix("/panel");
        page.setResourceHash("abc123");
        page.setCspNonce("Zm9v");
        // Script sources are not merged: the nonce given twice appears twice in script-src.
        page.addCspScript("nonce-Zm9v");
        page.addCspScript("nonce-Zm9v");
        page.addCspStyle("sha256-xyz=");
        // A frame address is cut down to host and port, so the user, path and query are dropped.
        // The second address also becomes pay.example.com:8443 and is not listed again, and the
        // one without a scheme adds nothing.
        page.addCspFrame("https://user:pw@pay.example.com:8443/checkout?x=1");
        page.addCspFrame("https://pay.example.com:8443/other");
        page.addCspFrame("http://docs.example.org");
        page.addCspFrame("no-scheme.example.net/x");
        Html::String content("1 < 2");
        page.render(&content);
        req.answer(page);
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["content-security-policy"],
        "default-src 'self'; frame-src pay.example.com:8443 docs.example.org; "
        "script-src 'self' 'nonce-Zm9v' 'nonce-Zm9v'; style-src 'self' 'sha256-xyz='; "
        "connect-src 'self' ws://panel.example:8080; img-src 'self' data:");
    // The template's script tag gets the bare nonce, while the policy above carries it with the
    // nonce- prefix. TITLE is filled at both places where it occurs.
    EXPECT_EQ(r.body,
        "<html lang=\"en\"><title>Acme &lt;Hosting&gt; &amp; &quot;Co&quot;</title>"
        "<link href=\"/panel/res/app.css?abc123\"><script nonce=\"Zm9v\"></script>"
        "<main>1 &lt; 2</main>Acme &lt;Hosting&gt; &amp; &quot;Co&quot;</html>");
}

TEST(Page, MinimalPolicyAndDefaultTemplateRenderedOnceConsumed)
{
    const std::string lang = "en";
    auto r = servePage([&](HttpRequest& req) {
        Html::Page page(req, lang, "<p>{{TITLE}}</p>{{CONTENT}}\n");
        page.setTitle("T");
        Html::String first("one");
        page.render(&first);
        // The first render uses up the given template, so this one falls back to the built-in
        // page. Null content adds nothing, and both results end up in the same body.
        page.render(nullptr);
        req.answer(page);
    });
    // Directives without any added source are left out, so default-src covers scripts, styles and
    // frames.
    EXPECT_EQ(r.headers["content-security-policy"],
        "default-src 'self'; connect-src 'self' ws://panel.example:8080; img-src 'self' data:");
    const std::string builtIn = "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <title>T</title>\n  </head>\n"
                                "  <body>\n    <h1>T</h1>\n  </body>\n</html><!--built-in-->\n";
    EXPECT_EQ(r.body, "<p>T</p>one\n" + builtIn);
    EXPECT_EQ(std::string(Html::Page::defaultTemplate).size(), 162u);
}

TEST(Page, RightToLeftLanguageMarksTheRoot)
{
    const std::string lang = "ar";
    auto r = servePage([&](HttpRequest& req) {
        // An empty template also selects the built-in page. RTLDIR brings its own leading space,
        // which is why templates put it directly behind the lang attribute.
        Html::Page page(req, lang, "");
        page.render(nullptr);
        req.answer(page);
    });
    EXPECT_NE(r.body.find("<html lang=\"ar\" dir=\"rtl\">\n"), std::string::npos) << r.body;
}

class ArchiveDir {
public:
    ArchiveDir()
        : archive(dir.file("tmpl.tmpl"))
    {
    }
    // Written by the cdb tool, an independent writer of the format.
    void write(const std::vector<std::pair<std::string, std::string>>& records)
    {
        // One record per key in the form +keylen,datalen:key->data, for example
        // +13,22:res/main.html-><main>{{TITLE}}</main>. The lengths tell the tool where key and
        // data end.
        std::string input;
        for (const auto& [k, v] : records)
            input += "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v + "\n";
        // The format ends with an empty line.
        input += "\n";
        const std::string src = dir.file("records.txt");
        // The temporary stream is closed at the end of this statement, so the records are on disk
        // before cdb reads them.
        std::ofstream(src) << input;
        const std::string cmd = "cdb -c " + archive + " < " + src;
        // Also fails when the cdb tool is not installed. ASSERT_EQ needs a function returning
        // void, so write cannot return a value.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Must stay declared before archive, whose initializer calls dir.file(); members are
    // initialized in the order of declaration.
    qvtest::TempDir dir;
    std::string archive;
};

TEST(Page, TemplateFromArchiveOverrideAndMissing)
{
    ArchiveDir a;
    a.write({{"res/main.html", "<main>{{TITLE}}</main>"}, {"res/login.html", "<login>{{TITLE}}</login>"}});
    std::filesystem::create_directories(a.archive + ".d/res");
    // login.html exists in the archive as well, and the file under archive.d has to win.
    std::ofstream(a.archive + ".d/res/login.html") << "<override>{{TITLE}}</override>";
    CdbCache::clearCache();

    const std::string lang = "en";
    std::string missing;
    auto r = servePage([&](HttpRequest& req) {
        try {
            // The constructor itself looks up the template and throws, so nothing is answered yet
            // and the handler can go on with a second page. Names are given without the res/
            // prefix that the lookup adds.
            Html::Page page(req, lang, a.archive, "nope.html");
        } catch (const Http::exception& e) {
            missing = std::to_string(e.status()) + " " + e.what();
        }
        Html::Page page(req, lang, a.archive, "login.html");
        page.setTitle("x");
        page.render(nullptr);
        req.answer(page);
    });
    EXPECT_EQ(missing, "404 Template not found: res/nope.html");
    EXPECT_EQ(r.body, "<override>x</override>");
    CdbCache::clearCache();
}

TEST(Page, TemplateFromArchiveEntry)
{
    ArchiveDir a;
    a.write({{"res/main.html", "<main>{{TITLE}}</main>"}});
    CdbCache::clearCache();
    const std::string lang = "en";
    auto r = servePage([&](HttpRequest& req) {
        // Without an override directory the archive's own record is used.
        Html::Page page(req, lang, a.archive, "main.html");
        page.setTitle("Home");
        page.render(nullptr);
        req.answer(page);
    });
    EXPECT_EQ(r.body, "<main>Home</main>");
    CdbCache::clearCache();
}

} // namespace
