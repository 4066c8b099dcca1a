// The parsed answer of the HTTP client: status lines, header lines, header
// joining and the Link header. The parsers are fed the lines libcurl hands
// over (line ends included); the live path is covered by HttpClient_test.

#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

void feed(HttpResult& result, const std::string& line)
{
    std::string copy = line;
    ASSERT_EQ(result.readHeaderLine(copy.data(), 1, copy.size()), copy.size()) << line;
}

} // namespace

TEST(HttpResultParse, SplitHeaderLine)
{
    struct Row {
        const char* what;
        std::string line;
        bool ok;
        std::string name;
        std::string value;
    };
    const std::vector<Row> rows = {
        {"plain header", "Content-Type: text/html\r\n", true, "Content-Type", "text/html"},
        {"value keeps further colons", "Location: http://h:8/x\r\n", true, "Location", "http://h:8/x"},
        {"leading blank makes a continuation", "  X-A: b\r\n", true, "", "X-A: b"},
        {"name and value trimmed", "X-A  :   b c  \r\n", true, "X-A", "b c"},
        {"empty value", "X-Empty:\r\n", true, "X-Empty", ""},
        {"continuation with blank", " more text\r\n", true, "", "more text"},
        {"continuation with tab", "\tpart2\r\n", true, "", "part2"},
        {"status line has no colon", "HTTP/1.1 200 OK\r\n", false, "", ""},
        {"end of header block", "\r\n", false, "", ""},
        {"empty", "", false, "", ""},
    };
    for (const Row& r : rows) {
        std::string name = "stale", value = "stale";
        EXPECT_EQ(HttpResult::splitHeaderLine(r.line.data(), r.line.size(), name, value), r.ok) << r.what;
        EXPECT_EQ(name, r.name) << r.what;
        EXPECT_EQ(value, r.value) << r.what;
    }
}

TEST(HttpResultParse, FirstResponseLine)
{
    struct Row {
        const char* what;
        std::string line;
        bool ok;
        Http::Version version;
        int status;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"HTTP/1.1", "HTTP/1.1 404 Not Found\r\n", true, Http::HTTP_11, 404, "Not Found"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n", true, Http::HTTP_10, 200, "OK"},
        {"lower case protocol", "http/1.1 301 Moved\r\n", true, Http::HTTP_11, 301, "Moved"},
        {"HTTP/2 empty reason", "HTTP/2 200 \r\n", true, Http::HTTP_2, 200, ""},
        {"HTTP/0.9", "HTTP/0.9 200 x\r\n", true, Http::HTTP_09, 200, "x"},
        {"no blank after the code", "HTTP/1.1 200\r\n", false, Http::HTTP_11, 0, ""},
        {"unknown version", "HTTP/3 200 OK\r\n", false, Http::HTTP_10, 0, ""},
        {"no blank at all", "HTTP/1.1\r\n", false, Http::HTTP_10, 0, ""},
        {"trailing text after the code is ignored", "HTTP/1.1 200x OK\r\n", true, Http::HTTP_11, 200, "OK"},
    };
    for (const Row& r : rows) {
        Http::Version version = Http::HTTP_10;
        int status = 0;
        std::string reason;
        EXPECT_EQ(HttpResult::parseFirstResponseLine(r.line.data(), r.line.size(), version, status, reason), r.ok)
            << r.what;
        if (r.ok) {
            EXPECT_EQ(version, r.version) << r.what;
            EXPECT_EQ(status, r.status) << r.what;
            EXPECT_EQ(reason, r.reason) << r.what;
        }
    }

    // A known version is written even when the line then fails.
    Http::Version version = Http::HTTP_10;
    int status = 0;
    std::string reason;
    std::string line = "HTTP/2 200\r\n";
    EXPECT_FALSE(HttpResult::parseFirstResponseLine(line.data(), line.size(), version, status, reason));
    EXPECT_EQ(version, Http::HTTP_2);
}

TEST(HttpResultParse, StatusCodeThatIsNoNumberThrowsTheConversionFailure)
{
    Http::Version version;
    int status = 0;
    std::string reason;
    std::string noDigits = "HTTP/1.1 abc OK\r\n";
    EXPECT_THROW(HttpResult::parseFirstResponseLine(noDigits.data(), noDigits.size(), version, status, reason),
                 std::invalid_argument);
    std::string huge = "HTTP/1.1 99999999999 OK\r\n";
    EXPECT_THROW(HttpResult::parseFirstResponseLine(huge.data(), huge.size(), version, status, reason),
                 std::out_of_range);
}

TEST(HttpResultParse, AnswerWithLinksAndRepeatedHeaders)
{
    HttpResult r;
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "Link: <a>;rel=\"up\"\r\n",
                             "Link: <b>; rel=index\r\n", "Set-Cookie: x=1\r\n", "Set-Cookie: y=2\r\n", "\r\n"})
        feed(r, line);
    EXPECT_EQ(r.getStatus(), 200);
    EXPECT_EQ(r.getStatusTxt(), "OK");
    EXPECT_EQ(r.getVersion(), Http::HTTP_11);
    EXPECT_EQ(r.getHeader("content-type"), "application/json");
    EXPECT_EQ(r.getHeader("Content-Type"), "");
    EXPECT_EQ(&r.getHeader("missing"), &StringUtil::emptyString);
    EXPECT_EQ(r.getHeader("link"), "<a>;rel=\"up\",<b>; rel=index");
    EXPECT_EQ(r.getHeader("set-cookie"), "x=1,y=2");
    EXPECT_EQ(r.findLinkByParam("rel", "up"), "a");
    EXPECT_EQ(r.findLinkByParam("rel", "index"), "b");
    EXPECT_EQ(r.findLinkByParam("rel", "other"), "");
    // The raw line list of the base stays empty.
    EXPECT_TRUE(r.getHeaders().empty());
}

TEST(HttpResultParse, ContinuationLines)
{
    HttpResult r;
    feed(r, "HTTP/1.1 200 OK\r\n");
    feed(r, "X-Long: part1\r\n");
    feed(r, "\tpart2  \r\n");
    EXPECT_EQ(r.getHeader("x-long"), "part1 part2");

    HttpResult first;
    feed(first, "HTTP/1.1 200 OK\r\n");
    std::string line = " early\r\n";
    try {
        first.readHeaderLine(line.data(), 1, line.size());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "continuation line found without previos header name set!");
    }
}

TEST(HttpResultParse, RedirectKeepsEarlierHeadersAndTakesTheLastStatus)
{
    HttpResult r;
    for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 302 Found\r\n", "Location: /next\r\n",
                             "\r\n", "HTTP/1.0 200 Fine\r\n", "X-Final: 1\r\n", "\r\n"})
        feed(r, line);
    EXPECT_EQ(r.getStatus(), 200);
    EXPECT_EQ(r.getStatusTxt(), "Fine");
    EXPECT_EQ(r.getVersion(), Http::HTTP_10);
    EXPECT_EQ(r.getHeader("location"), "/next");
    EXPECT_EQ(r.getHeader("x-final"), "1");
}

TEST(HttpResultParse, StatusLineWithAColonInTheReason)
{
    HttpResult r;
    for (const char* line : {"HTTP/1.1 301 Moved: see\r\n", "Location: /next\r\n", "\r\n"})
        feed(r, line);
    EXPECT_EQ(r.getStatus(), 301);
    EXPECT_EQ(r.getStatusTxt(), "Moved: see");
    EXPECT_EQ(r.getHttpHeaders().size(), 1u);
    EXPECT_EQ(r.getHeader("location"), "/next");
}

TEST(HttpResultParse, LinesThatAreNothingFailTheTransfer)
{
    for (const std::string line : {"HTTP/1.1 200\r\n", "HTTP/3 200 OK\r\n", "no colon here\r\n",
                                   "HTTP/3 200 Moved: see\r\n"}) {
        HttpResult r;
        std::string copy = line;
        try {
            r.readHeaderLine(copy.data(), 1, copy.size());
            ADD_FAILURE() << "accepted: " << line;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to parse http header line!") << line;
        }
    }
    // The end of a header block in its forms: CR LF, a lone LF, one byte.
    for (const std::string line : {"\r\n", "\n", "x", "\r"}) {
        HttpResult r;
        std::string copy = line;
        EXPECT_EQ(r.readHeaderLine(copy.data(), 1, copy.size()), copy.size()) << line;
    }
}

TEST(HttpResultParse, ParseLinks)
{
    struct Row {
        const char* what;
        std::string header;
        HttpResult::links_t expected;
    };
    const std::vector<Row> rows = {
        {"two entries", "<a>;rel=\"up\", <b>; rel=index", {{"a", {{"rel", "up"}}}, {"b", {{"rel", "index"}}}}},
        {"single quotes and more params", "<x>; rel='next'; title=\"T\"", {{"x", {{"rel", "next"}, {"title", "T"}}}}},
        {"target taken unchanged", "< sp ace >;rel=a", {{" sp ace ", {{"rel", "a"}}}}},
        {"no angle brackets", "a;rel=up", {}},
        {"no closing bracket", "<a;rel=up", {}},
        {"comma inside the target splits it", "<a,b>;rel=up", {}},
        {"parameter without value ignored", "<a>;rel;x=1", {{"a", {{"x", "1"}}}}},
        {"empty value ignored", "<a>;rel=;x=1", {{"a", {{"x", "1"}}}}},
        {"last of a twice given name", "<a>;rel=one;rel=two", {{"a", {{"rel", "two"}}}}},
        {"repeated target replaces", "<a>;rel=one, <a>;title=t", {{"a", {{"title", "t"}}}}},
        {"no parameters", "<a>", {{"a", {}}}},
        {"empty entries dropped", " , <a>;rel=x ,, ", {{"a", {{"rel", "x"}}}}},
        {"value keeps inner quotes", "<a>;rel=\"x\"y\"", {{"a", {{"rel", "x\"y"}}}}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(HttpResult::parseLinks(r.header), r.expected) << r.what;
}

TEST(HttpResultParse, FindLinkByParam)
{
    HttpResult r;
    feed(r, "HTTP/1.1 200 OK\r\n");
    // Both have the value; the target that sorts first wins, not the first
    // one in the header.
    feed(r, "Link: <z-last>;rel=dup, <a-first>;rel=dup, <c>;REL=up\r\n");
    EXPECT_EQ(r.findLinkByParam("rel", "dup"), "a-first");
    EXPECT_EQ(r.findLinkByParam("rel", "up"), "");
    EXPECT_EQ(r.findLinkByParam("REL", "up"), "c");

    HttpResult none;
    feed(none, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(&none.findLinkByParam("rel", "up"), &StringUtil::emptyString);
    // Looked at again: a Link arriving later is found.
    feed(none, "Link: <later>;rel=up\r\n");
    EXPECT_EQ(none.findLinkByParam("rel", "up"), "later");
}

TEST(HttpResultParse, ResultIsCopyable)
{
    HttpResult r;
    feed(r, "HTTP/1.1 201 Created\r\n");
    feed(r, "Location: /x\r\n");
    std::string body = "abc";
    r.readBody(body.data(), 1, body.size());
    HttpResult copy = r;
    EXPECT_EQ(copy.getStatus(), 201);
    EXPECT_EQ(copy.getHeader("location"), "/x");
    EXPECT_EQ(copy.getBody(), "abc");
}

TEST(HttpResultParse, RawResultKeepsLinesWithoutTheirEnds)
{
    cURLresult r;
    for (std::string line : {"HTTP/1.1 200 OK\r\n", "A: b\r\n", "C: d\n", "\r\n"})
        EXPECT_EQ(r.readHeaderLine(line.data(), 1, line.size()), line.size());
    EXPECT_EQ(r.getHeaders(), (std::list<std::string>{"HTTP/1.1 200 OK", "A: b", "C: d"}));
    std::string body("a\0b", 3);
    r.readBody(body.data(), 1, 3);
    EXPECT_EQ(r.getBody(), body);
}
