// What handlers read from a request and how it answers, on requests parsed
// from real sockets; and the access-log line of finished requests.

#include "HttpTestSupport.h"

#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRouterUriHandler.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "StdRegex.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace httprequest_test {

using httptest::Client;
using httptest::Response;
using httptest::Server;

namespace {

// Runs fn on the one request sent and answers 200 unless fn answered.
Response onRequest(const std::string& request, std::function<void(HttpRequest&)> fn)
{
    Server server;
    server.handler = [&](HttpRequest& r) {
        fn(r);
        if (!r.isDone()) {
            HttpResponse res(r);
            r.answer(res);
        }
    };
    Client client(server);
    client.send(request);
    auto r = client.next();
    EXPECT_TRUE(r.has_value());
    return r.value_or(Response{});
}

std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

TEST(HttpRequest, FormVariablesWinOverQueryVariables)
{
    std::string a, b, c;
    bool hasB = false, hasZ = true;
    onRequest("POST /?a=query&b=query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 10\r\n\r\na=form&c=3",
              [&](HttpRequest& r) {
                  a = r["a"];
                  b = r["b"];
                  c = r["c"];
                  hasB = r.hasParam("b");
                  hasZ = r.hasParam("z");
              });
    EXPECT_EQ(a, "form");
    EXPECT_EQ(b, "query");
    EXPECT_EQ(c, "3");
    EXPECT_TRUE(hasB);
    EXPECT_FALSE(hasZ);
}

TEST(HttpRequest, GetParamChecksTheValueAgainstThePattern)
{
    struct Case {
        const char* query;
        bool ok;
    };
    for (Case c : {Case{"?id=42", true}, Case{"?id=4x2", false}, Case{"", false}, Case{"?id=", false},
             Case{"?id=42%0A", false}}) {
        SCOPED_TRACE(c.query);
        std::string value;
        std::string error;
        int status = 0;
        onRequest(std::string("GET /") + c.query + " HTTP/1.1\r\nHost: t\r\n\r\n", [&](HttpRequest& r) {
            try {
                value = r.getParam("id", "^[0-9]+$");
            } catch (const Http::exception& e) {
                status = e.status();
                error = e.what();
            }
        });
        if (c.ok) {
            EXPECT_EQ(value, "42");
        } else {
            EXPECT_EQ(status, 400);
            EXPECT_EQ(error, "Invalid value for 'id'");
        }
    }
}

TEST(HttpRequest, ContentTypeComparesTheMediaTypeOnly)
{
    struct Case {
        const char* header;
        const char* type;
        bool expected;
    };
    const Case cases[] = {
        {"Content-Type: Application/JSON; charset=utf-8\r\n", "application/json", true},
        {"Content-Type: application/json ; charset=utf-8\r\n", "application/json", false},
        {"Content-Type: application/json\r\n", "application/json", true},
        {"Content-Type: text/plain\r\n", "application/json", false},
        {"", "", true},
        {"", "application/json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        bool result = !c.expected;
        onRequest(std::string("GET / HTTP/1.1\r\nHost: t\r\n") + c.header + "\r\n",
                  [&](HttpRequest& r) { result = r.contentTypeIs(c.type); });
        EXPECT_EQ(result, c.expected);
    }
}

TEST(HttpRequest, ServerUrlFromTheAddressedHostAndPort)
{
    struct Case {
        const char* host;
        const char* scheme;
        const char* proxy;
        const char* expected;
    };
    const Case cases[] = {
        {"panel.example:8080", "http", "", "http://panel.example:8080"},
        {"panel.example:80", "http", "", "http://panel.example"},
        {"panel.example:443", "http", "", "http://panel.example:443"},
        {"h:80", "ws", "", "ws://h"},
        {"h:8080", "http", "https://public.example/panel", "https://public.example/panel"},
        {"h:8080", "ws", "https://public.example/panel", "ws://h:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.host + " " + c.proxy);
        std::string url;
        onRequest(std::string("GET / HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n", [&](HttpRequest& r) {
            HttpConnection::setProxyUrl(c.proxy);
            url = r.getServerUrl(c.scheme);
        });
        EXPECT_EQ(url, c.expected);
    }
}

TEST(HttpRequest, BasicCredentials)
{
    struct Case {
        const char* header;
        const char* user;
        const char* password;
        bool throws;
    };
    const Case cases[] = {
        {"Authorization: Basic dXNlcjpwYTpzcw==\r\n", "user", "pa:ss", false}, // user:pa:ss
        {"Authorization: basic dXNlcjpwYTpzcw==\r\n", "user", "pa:ss", false},
        {"Authorization: Basic IGFsaWNlIDogc2VjcmV0IA==\r\n", "alice", "secret", false}, // " alice : secret "
        {"Authorization: Basic Ym9i\r\n", "bob", "", false}, // bob
        {"Authorization: Bearer abc\r\n", "", "", true},
        {"", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::pair<std::string, std::string> creds;
        bool threw = false;
        onRequest(std::string("GET / HTTP/1.1\r\nHost: t\r\n") + c.header + "\r\n", [&](HttpRequest& r) {
            try {
                creds = r.getBasicCredentials();
            } catch (const std::runtime_error& e) {
                threw = true;
                EXPECT_STREQ(e.what(), "Not \"basic\" authorization header!");
            }
        });
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(creds.first, c.user);
        EXPECT_EQ(creds.second, c.password);
    }
}

TEST(HttpRequest, CheckBasicAuthAnswers401WithTheRealm)
{
    Server server;
    server.handler = [](HttpRequest& r) {
        r.checkBasicAuth("Panel");
        HttpResponse res(r);
        r.answer(res);
    };
    Client client(server);
    client.send("GET / HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\nAuthorization: BASIC eDp5\r\n\r\n");
    auto denied = client.next();
    ASSERT_TRUE(denied.has_value());
    EXPECT_EQ(denied->status, 401);
    EXPECT_EQ(denied->headers["www-authenticate"], "Basic realm=\"Panel\"");
    EXPECT_NE(denied->body.find("<pre>Authorization required</pre>"), std::string::npos);
    auto allowed = client.next();
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(allowed->status, 200);
}

TEST(HttpRequest, SplitWeightOrdersByWeightAndKeepsTheOrderOfEquals)
{
    using List = std::list<std::pair<uint8_t, std::string>>;
    EXPECT_EQ(HttpRequest::splitWeight("a;q=0.5, b, c;q=1"), (List{{10, "b"}, {10, "c"}, {5, "a"}}));
    EXPECT_EQ(HttpRequest::splitWeight("x;q=0.85,y;q=0.8"), (List{{8, "x"}, {8, "y"}}));
    // q=0 in any spelling refuses; any other weight stays above 0.
    EXPECT_EQ(HttpRequest::splitWeight("gzip;q=0, br;q=1.0, x;q=0.000, y;q=0.001"),
        (List{{10, "br"}, {1, "y"}, {0, "gzip"}, {0, "x"}}));
    EXPECT_EQ(HttpRequest::splitWeight("de; q=0.5, fr;Q=0.1"), (List{{5, "de"}, {1, "fr"}}));
    EXPECT_EQ(HttpRequest::splitWeight(" , ,"), List{});
    EXPECT_EQ(HttpRequest::splitWeight("z;q="), (List{{10, "z"}}));
}

TEST(HttpRequest, LanguageIsTheFirstKnownOneOfAcceptLanguage)
{
    struct Case {
        std::vector<std::string> known;
        const char* header;
        const char* expected;
    };
    const Case cases[] = {
        {{"fr", "en"}, "Accept-Language: fr-CH, fr;q=0.9, en;q=0.8\r\n", "fr"},
        {{"de"}, "Accept-Language: xx, de;q=0.5\r\n", "de"},
        {{"de"}, "", "en"},
        {{"de"}, "Accept-Language: DE\r\n", "en"},
        {{"de", "fr"}, "Accept-Language: de;q=0.5, fr;q=0.6\r\n", "fr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        I18n::_languages.clear();
        for (const auto& l : c.known)
            I18n::addLanguage(l);
        std::string language;
        onRequest(std::string("GET / HTTP/1.1\r\nHost: t\r\n") + c.header + "\r\n",
                  [&](HttpRequest& r) { language = r.getLanguage(); });
        EXPECT_EQ(language, c.expected);
    }
    I18n::_languages.clear();
}

TEST(HttpRequest, CookiesAreDecodedTrimmedAndTheLastOneWins)
{
    std::string id, theme, flag, missing;
    onRequest("GET / HTTP/1.1\r\nHost: t\r\nCookie: id=abc; theme=dark%20blue;flag\r\nCookie:  id = xyz \r\n\r\n",
              [&](HttpRequest& r) {
                  id = r.getCookie("id");
                  theme = r.getCookie("theme");
                  flag = r.getCookie("flag");
                  missing = r.getCookie("nope");
              });
    EXPECT_EQ(id, "xyz");
    EXPECT_EQ(theme, "dark blue");
    EXPECT_EQ(flag, "");
    EXPECT_EQ(missing, "");
}

TEST(HttpRequest, JsonBodyParsesStrictly)
{
    nlohmann::json value;
    bool threw = false;
    onRequest("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\n{\"a\":1}", [&](HttpRequest& r) {
        value = r.getDataJson();
    });
    EXPECT_EQ(value, nlohmann::json({{"a", 1}}));
    // Something after the value, also behind a NUL, which the JSON library
    // would take for the end of the text.
    for (const std::string& body : {std::string("{\"a\":1} x"), std::string("[3]\0[4]", 7)}) {
        threw = false;
        onRequest("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  [&](HttpRequest& r) {
                      try {
                          value = r.getDataJson();
                      } catch (const JsonInput::Error&) {
                          threw = true;
                      }
                  });
        EXPECT_TRUE(threw) << value;
    }
}

namespace {

class NamedSession : public Session {
public:
    explicit NamedSession(const Request& r)
        : Session(r)
    {
    }
    const std::string& getUserName() const override { return _user; }
    const std::string& getGroupName() const override { return _group; }

private:
    std::string _user = "alice";
    std::string _group = "admins";
};

} // namespace

// The time field is made once a second and kept per thread: each line
// still carries its own request's second, also one of an earlier second
// after a later one.
TEST(HttpRequest, AccessLogTimeIsEachRequestsOwn)
{
    const time_t base = 1767225600; // 2026-01-01 00:00:00 UTC
    std::vector<std::string> stamps;
    for (time_t at : {base, base, base + 1, base + 3600, base}) {
        HttpRequest r(nullptr, at);
        const std::string line = r.accessLogLine();
        const size_t open = line.find('['), close = line.find(']');
        ASSERT_NE(open, std::string::npos) << line;
        ASSERT_NE(close, std::string::npos) << line;
        stamps.push_back(line.substr(open + 1, close - open - 1));
        EXPECT_EQ(line.back(), '\n');
    }
    EXPECT_EQ(stamps[0], stamps[1]);
    EXPECT_NE(stamps[1], stamps[2]);
    EXPECT_NE(stamps[2], stamps[3]);
    EXPECT_EQ(stamps[4], stamps[0]);
    // Seconds apart in the same minute: only the seconds differ.
    EXPECT_EQ(stamps[0].substr(0, 18), stamps[2].substr(0, 18)) << stamps[0] << " " << stamps[2];
}

TEST(HttpRequest, AccessLogLines)
{
    qvtest::TempDir dir;
    LogFd log(dir.file("access.log"));
    Server server;
    server.accessLog = &log;
    server.handler = [](HttpRequest& r) {
        if (r.getUri() == "/session")
            r.setSession(new NamedSession(r));
        HttpResponse res(r);
        res.add(std::string("body"));
        r.answer(res);
    };
    Client client(server);
    const std::string first = "GET /login?user=bob&token=abc%20x&Password=s3&x=1&\x01&jwt=e.y&pw=1&pin=12"
                              "&shipping=3&client_assertion=z&id=abc&idx=4&p=a\\x0a HTTP/1.1\r\nHost: t\r\n"
                              "Referer: http://r\"x/?code=55&q=1\r\n\r\n";
    client.send(first);
    auto r1 = client.next();
    ASSERT_TRUE(r1.has_value());
    const std::string second = "GET /session HTTP/1.0\r\nConnection: keep-alive\r\nUser-Agent: t/1\r\n\r\n";
    client.send(second);
    auto r2 = client.next();
    ASSERT_TRUE(r2.has_value());
    // Refused while it was read: a line all the same.
    client.send("BREW / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.next().has_value());
    ASSERT_TRUE(client.waitClosed());
    Client smuggler(server);
    smuggler.send("GET /s HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
    auto refused = smuggler.next();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
    ASSERT_TRUE(smuggler.waitClosed());

    std::string text = readFile(dir.file("access.log"));
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << text;
    const std::string stamp = "\\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\\]";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("127\\.0\\.0\\.1 - - " + stamp
                                                      + " \"GET /login\\?user=bob&token=\\*\\*\\*&Password=\\*\\*\\*"
                                                        "&x=1&\\\\x01&jwt=\\*\\*\\*&pw=\\*\\*\\*&pin=\\*\\*\\*"
                                                        "&shipping=3&client_assertion=\\*\\*\\*&id=\\*\\*\\*&idx=4&p=a\\\\x5cx0a"
                                                        " HTTP/1\\.1\" 200 "
                                                      + std::to_string(first.size()) + " "
                                                      + std::to_string(r1->raw.size())
                                                      + " \"http://r\\\\x22x/\\?code=\\*\\*\\*&q=1\" \"-\"")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("127\\.0\\.0\\.1 alice admins " + stamp
                                                      + " \"GET /session HTTP/1\\.0\" 200 "
                                                      + std::to_string(second.size()) + " "
                                                      + std::to_string(r2->raw.size()) + " \"-\" \"t/1\"")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("127\\.0\\.0\\.1 - - " + stamp + " \"-\" 405 .*"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("127\\.0\\.0\\.1 - - " + stamp + " \"GET /s HTTP/1\\.1\" 400 .*")))
        << lines[3];
}

namespace {

// Takes a streamed body itself and answers when it has all of it.
class CountingConsumer : public RequestConsumer {
public:
    CountingConsumer(HttpRequest& request, std::string* seen)
        : _request(request)
        , _seen(seen)
    {
    }
    size_t ioRead(const unsigned char* data, size_t len, bool, bool& pause, bool& finished) override
    {
        (void)pause;
        size_t want = static_cast<size_t>(_request.getContentLength()) - _seen->size();
        size_t n = std::min(len, want);
        _seen->append(reinterpret_cast<const char*>(data), n);
        if (_seen->size() == static_cast<size_t>(_request.getContentLength())) {
            finished = true;
            HttpResponse res(_request);
            res.add("got " + std::to_string(_seen->size()));
            _request.answer(res);
            _request.getConnection<HttpConnection>().finish(_request);
        }
        return n;
    }
    void connectionBufferEmptyHandler() override {}
    void abort() override { aborted = true; }
    bool aborted = false;

private:
    HttpRequest& _request;
    std::string* _seen;
};

} // namespace

TEST(HttpRequest, ConsumerOfAnInPlacePreflightGetsTheWholeBodyIncludingBytesThatCameWithTheHead)
{
    Server server;
    std::string seen;
    size_t storedInRequest = 1;
    HttpRouterUriHandler route;
    route.preflightHandler = [&](HttpRequest& r) {
        r.setConsumer(std::make_unique<CountingConsumer>(r, &seen));
    };
    server.configure = [&](HttpConnection& c) {
        c.setHeaderReadyCb([&](HttpRequest& r) {
            r.setRoute(&route);
            HttpConnection::runHandler(r, {}, {}, route.preflightHandler);
            return Http::HANDLED;
        });
        c.setRequestCompleteCb([&](HttpRequest& r) {
            storedInRequest = r.getData().size();
            return Http::HANDLED;
        });
    };
    Client client(server);
    const std::string body = std::string(3000, 'a') + std::string(3000, 'b');
    client.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 6000\r\n\r\n" + body.substr(0, 1000));
    client.waitFor([] { return false; }, 0.1);
    client.send(body.substr(1000));
    auto r = client.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "got 6000");
    EXPECT_EQ(seen, body);
    EXPECT_EQ(storedInRequest, 1u) << "the complete callback is not the consumer's business";
    // The connection serves the next request.
    client.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nxyz");
    seen.clear();
    auto again = client.next();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "got 3");
}

} // namespace httprequest_test
