// Error answers: the JSON problem document and the HTML page.

#include "HttpTestSupport.h"
#include "TestSupport.h"

#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using httptest::Client;
using httptest::Response;
using httptest::Server;

namespace {

// One request answered with the error the test builds.
Response errorAnswer(const std::string& head, std::function<void(HttpRequest&)> answer)
{
    Server server;
    server.handler = [&](HttpRequest& r) { answer(r); };
    Client client(server);
    // head is either empty or whole header lines, each ending in \r\n; the blank line that closes
    // the request head is added here.
    client.send("GET /x HTTP/1.1\r\nHost: t\r\n" + head + "\r\n");
    auto r = client.next();
    // ASSERT_TRUE can't be used in a function that returns a value, so a missing answer is
    // recorded as a failure and the caller goes on with a default Response instead of an empty
    // optional.
    EXPECT_TRUE(r.has_value());
    return r.value_or(Response{});
}

} // namespace

TEST(HttpError, JsonProblemDocumentForClientsAskingExactlyForJson)
{
    Response r = errorAnswer("Accept: application/json\r\n",
                             [](HttpRequest& req) { req.answer(HttpError(req, Http::NOT_FOUND, "", nullptr)); });
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not found");
    EXPECT_EQ(r.headers["content-type"], "application/problem+json");
    EXPECT_EQ(r.headers["content-language"], "en");
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none';");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    // nlohmann::json keeps object keys sorted, so the order detail, status, success, title is
    // fixed and the body can be compared whole, with its closing newline. The test gives neither
    // text nor detail, which leaves the description of the status as the detail.
    EXPECT_EQ(r.body, "{\"detail\":\"The requested resource couldn't be found.\",\"status\":404,\"success\":false,"
                      "\"title\":\"Not found\"}\n");
}

TEST(HttpError, JsonDetailIsTheDetailElseTheTextElseTheDescription)
{
    struct Case {
        const char* what;
        std::string text;
        nlohmann::json detail;
        nlohmann::json expected;
    };
    // Which details give way to the text matches nlohmann's empty(): null, {} and [] are empty,
    // while 0 and "" count as values. Braces such as {{"name", "too short"}} build an object,
    // because a list whose elements are all pairs starting with a string becomes one.
    const Case cases[] = {
        {"nothing given", "", nullptr,
         "An internal server error has occured. Please check the log file for more details."},
        {"text only", "database is locked", nullptr, "database is locked"},
        {"field errors", "ignored", {{"name", "too short"}}, {{"name", "too short"}}},
        {"empty object counts as empty", "the text", nlohmann::json::object(), "the text"},
        {"empty array counts as empty", "the text", nlohmann::json::array(), "the text"},
        {"a number is a detail", "the text", 0, 0},
        {"an empty string is a detail", "the text", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = errorAnswer("Accept: application/json\r\n", [&](HttpRequest& req) {
            req.answer(HttpError(req, Http::INTERNAL_SERVER_ERROR, c.text, c.detail));
        });
        auto doc = nlohmann::json::parse(r.body);
        EXPECT_EQ(doc["detail"], c.expected);
        EXPECT_EQ(doc["status"], 500);
        EXPECT_EQ(doc["success"], false);
        EXPECT_EQ(doc["title"], "Internal Server Error");
    }
}

// The plain problem document is made once per status and kept: each
// status must keep its own, whatever was answered before on the thread, and
// a text or the nice form must not be served from it.
TEST(HttpError, EachStatusKeepsItsOwnProblemDocument)
{
    // One server and one connection serve the whole list, so anything an answer leaves behind is
    // still there for the next one.
    Server server;
    server.handler = [](HttpRequest& req) {
        // The path picks the status: "/404" loses its slash and stoi reads 404, stopping at the
        // first character that is no digit. A path without leading digits would make stoi throw.
        const Http::Status status = static_cast<Http::Status>(std::stoi(req.getUri().substr(1)));
        req.answer(HttpError(req, status, req["text"], nullptr));
    };
    Client client(server);
    struct Case {
        const char* target;
        int status;
        std::string detail;
        bool indented;
    };
    const std::string notFound = Http::statusDescriptions.at(Http::NOT_FOUND);
    // The order carries the test. A plain 404 comes first, then another status, then a 404 with a
    // text and one in the nice form; the plain 404 at the end must match the first, which shows
    // that none of those in between replaced it.
    const Case cases[] = {
        {"/404", 404, notFound, false},
        {"/400", 400, Http::statusDescriptions.at(Http::BAD_REQUEST), false},
        {"/404?text=gone", 404, "gone", false},
        {"/404?nice=1", 404, notFound, true},
        {"/503", 503, Http::statusDescriptions.at(Http::SERVICE_UNAVAILABLE), false},
        {"/404", 404, notFound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\n");
        auto r = client.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        const auto doc = nlohmann::json::parse(r->body);
        EXPECT_EQ(doc["status"], c.status);
        EXPECT_EQ(doc["title"], Http::statusTexts.at(static_cast<Http::Status>(c.status)));
        EXPECT_EQ(doc["detail"], c.detail);
        // Parsing and dumping again gives the same bytes because the keys are sorted both times,
        // so this checks the layout, which the parsed comparisons above can't see.
        EXPECT_EQ(r->body, (c.indented ? doc.dump(2) : doc.dump()) + "\n");
    }
}

TEST(HttpError, NiceParameterIndentsTheProblemDocument)
{
    Server server;
    server.handler = [](HttpRequest& req) { req.answer(HttpError(req, Http::CONFLICT, "taken", nullptr)); };
    Client client(server);
    client.send("GET /x?nice=1 HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n\r\n");
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "{\n  \"detail\": \"taken\",\n  \"status\": 409,\n  \"success\": false,\n  \"title\": \"Conflict\"\n}\n");
}

TEST(HttpError, AnyOtherAcceptValueGetsTheHtmlPage)
{
    // A list, a q parameter and other capitals each miss the exact match. The last entry sends no
    // Accept header at all.
    for (const char* accept : {"Accept: application/json, text/html\r\n", "Accept: application/json; q=1\r\n",
                               "Accept: Application/JSON\r\n", ""}) {
        SCOPED_TRACE(accept);
        Response r = errorAnswer(accept, [](HttpRequest& req) {
            req.answer(HttpError(req, Http::NOT_FOUND, "", nlohmann::json{{"a", 1}}));
        });
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
        EXPECT_EQ(r.headers.count("content-language"), 0u);
        EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u);
        // The detail value is for JSON only.
        EXPECT_EQ(r.body.find("\"a\""), std::string::npos);
    }
}

TEST(HttpError, HtmlPageIsFilledAndTheTextEscaped)
{
    Response r = errorAnswer("", [](HttpRequest& req) {
        req.answer(HttpError(req, Http::FORBIDDEN, "a < b & \"c\"", nullptr));
    });
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(r.body.find("<title>403 - Forbidden</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<h1>Forbidden</h1>"), std::string::npos);
    // The page shows both the description of the status and, in the pre element, the text; the
    // JSON form picks one of the two.
    EXPECT_NE(r.body.find("<p>You are not allowed to access the requested resource.<pre>a &lt; b &amp; "
                          "&quot;c&quot;</pre></p>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("###"), std::string::npos);
}

TEST(HttpError, PlaceholdersInsideTheMessageStayLiteral)
{
    Response r = errorAnswer("", [](HttpRequest& req) {
        // A text made of the page's own placeholders shows whether they are replaced after the
        // text went in: ###TITLE### would then turn into Bad Request inside the pre element. The
        // h1 check shows that the real ones were still filled.
        req.answer(HttpError(req, Http::BAD_REQUEST, "###DESCRIPTION### ###TITLE### ###CODE###", nullptr));
    });
    EXPECT_NE(r.body.find("<pre>###DESCRIPTION### ###TITLE### ###CODE###</pre>"), std::string::npos);
    EXPECT_NE(r.body.find("<h1>Bad Request</h1>"), std::string::npos);
}

TEST(HttpError, PageLanguageFollowsTheRequest)
{
    // The request asks for de-DE and is served by the registered "de". No catalogue is bound in
    // this test, so just the lang attribute is checked.
    I18n::addLanguage("de");
    Response r = errorAnswer("Accept-Language: de-DE, en;q=0.5\r\n", [](HttpRequest& req) {
        req.answer(HttpError(req, Http::NOT_FOUND, "", nullptr));
    });
    EXPECT_NE(r.body.find("<html lang=\"de\">"), std::string::npos);
}

// A refusal without a text of its own describes its status in the language
// the client asks for, where a catalogue has it, and says which language
// that is; the title stays the status line's. The document made once per
// status is made once per language too: a first German answer must not be
// what the next English client reads.
TEST(HttpError, PlainProblemDescribedInTheAskedLanguage)
{
    testsupport::TempDir dir("qvhttperror");
    std::filesystem::create_directories(dir / "de/LC_MESSAGES");
    {
        // The inner block closes the stream, so the whole file is written before msgfmt reads it.
        std::ofstream po(dir / "de.po");
        // The msgid has to equal the English description character for character, as gettext looks
        // messages up by it. Only the 404 text is translated; the 403 case below relies on that.
        po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "msgid \"The requested resource couldn't be found.\"\nmsgstr \"Das Angefragte wurde nicht gefunden.\"\n";
    }
    // msgfmt is an outside tool: where it fails, the test is skipped rather than failed. The path
    // follows gettext's layout, language/LC_MESSAGES/domain.mo, so the file name must match the
    // domain bound below.
    const auto made = testsupport::run({"msgfmt", "-o", dir / "de/LC_MESSAGES/qvhttp.mo", dir / "de.po"});
    if (made.status != 0)
        GTEST_SKIP() << "msgfmt: " << made.out;
    I18n::bindTextDomain("qvhttp", dir.path());
    I18n::addLanguage("de");
    const auto ask = [](const std::string& head, Http::Status status) {
        return errorAnswer("Accept: application/json\r\n" + head, [status](HttpRequest& req) {
            req.answer(HttpError(req, status, "", nullptr));
        });
    };
    struct Case {
        const char* what;
        std::string head;
        Http::Status status;
        const char* language;
        const char* detail;
    };
    const Case cases[] = {
        {"German asked, German known", "Accept-Language: de-DE, en;q=0.5\r\n", Http::NOT_FOUND, "de",
         "Das Angefragte wurde nicht gefunden."},
        {"the same status for an English client", "", Http::NOT_FOUND, "en", "The requested resource couldn't be found."},
        {"German asked, the catalogue lacks the text", "Accept-Language: de\r\n", Http::FORBIDDEN, "en",
         "You are not allowed to access the requested resource."},
        {"German again after English", "Accept-Language: de\r\n", Http::NOT_FOUND, "de",
         "Das Angefragte wurde nicht gefunden."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = ask(c.head, c.status);
        // Content-Language names the language of the text found, not the one asked for: the German
        // request for a 403 finds no translation and gets the English text marked en.
        EXPECT_EQ(r.headers["content-language"], c.language);
        auto doc = nlohmann::json::parse(r.body);
        EXPECT_EQ(doc["detail"], c.detail);
        EXPECT_EQ(doc["title"], c.status == Http::NOT_FOUND ? "Not found" : "Forbidden");
    }
    // A handler's own text is no description: its language is not claimed.
    Response own = errorAnswer("Accept: application/json\r\nAccept-Language: de\r\n", [](HttpRequest& req) {
        req.answer(HttpError(req, Http::NOT_FOUND, "no such mailbox", nullptr));
    });
    EXPECT_EQ(own.headers["content-language"], "en");
    EXPECT_EQ(nlohmann::json::parse(own.body)["detail"], "no such mailbox");
}

TEST(HttpError, StatusWithoutTextsThrowsFromTheConstructor)
{
    bool threw = false;
    Response r = errorAnswer("", [&](HttpRequest& req) {
        try {
            HttpError e(req, static_cast<Http::Status>(429), "slow down", nullptr);
        } catch (const std::out_of_range&) {
            threw = true;
        }
        // The request still needs an answer after the caught exception, or errorAnswer would
        // record a missing response. 503 has its texts, so this constructor succeeds where the one
        // for 429 threw.
        req.answer(HttpError(req, Http::SERVICE_UNAVAILABLE, "", nullptr));
    });
    EXPECT_TRUE(threw);
    EXPECT_EQ(r.status, 503);
}
