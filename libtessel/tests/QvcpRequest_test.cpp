/*
 * Feeds packets through a live connection and checks the requests that come out: lazy JSON
 * parsing, parameter access, answers, error answers and peer details. The parameter getters see
 * only what getDataJson has already parsed, so the tests call it first unless they check that very
 * rule. Parsing happens on demand and its result is kept in the request, which makes the order of
 * calls matter. Answers are read back from the other end of the connection, and the last test uses
 * a real named socket for the peer's identity.
 */
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/JsonInput.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/un.h>

namespace qvcprequest_test {

using namespace qvcptest;
using nlohmann::json;

namespace {

// One request as the reader makes it from the given data.
QvcpRequest& received(LiveConnection& lc, const std::string& data, unsigned char fmtByte = 0x02, uint32_t taskId = 0,
                      const std::string& cmd = "test.cmd")
{
    // Drops the requests of earlier calls, so that the count of 1 below refers to this packet even
    // when a test calls this in a loop.
    lc.requests.clear();
    lc.feed(packet(cmd, data, taskId, fmtByte));
    // gtest's ASSERT macros work only in functions returning void, so a missing request is
    // reported by an exception, which fails the test.
    if (lc.requests.size() != 1)
        throw std::runtime_error("no request dispatched");
    return *lc.requests[0];
}

// Copies the data by its iterators, since it is a byte vector without a terminating zero.
std::string text(const QvcpPacket& p)
{
    return std::string(p.getData().begin(), p.getData().end());
}

} // namespace

TEST(QvcpRequest, NewRequestFromTheReaderBeforeParsing)
{
    LiveConnection lc;
    QvcpRequest& r = received(lc, R"({"user":"ann"})");
    // The getters look only at what has been parsed, and nothing has been.
    EXPECT_FALSE(r.hasParam("user"));
    // A parameter that is not there reads as an empty string, not as an error.
    EXPECT_EQ(r["user"], "");
    // This call parses the data and keeps the result, which is why the same two getters answer
    // differently afterwards.
    EXPECT_EQ(r.getDataJson()["user"], "ann");
    EXPECT_TRUE(r.hasParam("user"));
    EXPECT_EQ(r["user"], "ann");
}

TEST(QvcpRequest, StringParametersOnly)
{
    LiveConnection lc;
    // The format byte carries the compressed flag in bit 0 and the format above it: 0x02 is
    // uncompressed JSON, 0x00 uncompressed binary.
    struct Row {
        const char* data;
        unsigned char fmt;
        bool has;
        const char* value;
    } rows[] = {
        {R"({"user":"5"})", 0x02, true, "5"},
        {R"({"user":5})", 0x02, false, ""},
        {R"({"user":true})", 0x02, false, ""},
        {R"({"user":{"name":"x"}})", 0x02, false, ""},
        {R"({"user":["x"]})", 0x02, false, ""},
        {R"({"user":null})", 0x02, false, ""},
        {R"({"other":"x"})", 0x02, false, ""},
        {R"(["user"])", 0x02, false, ""},
        {R"("user")", 0x02, false, ""},
        // Parsed but binary: parameters are a JSON matter.
        {R"({"user":"5"})", 0x00, false, ""},
    };
    for (const Row& row : rows) {
        QvcpRequest& r = received(lc, row.data, row.fmt);
        // Called only to parse and keep the data. Without it every row would report a missing
        // parameter, and the first one would fail.
        r.getDataJson();
        EXPECT_EQ(r.hasParam("user"), row.has) << row.data;
        // A value of another type is not converted: the number 5 reads as "", only the string "5"
        // reads as "5".
        EXPECT_EQ(r["user"], row.value) << row.data;
    }
}

// The language is an ordinary string parameter with a fallback: a number, a missing member and a
// binary request all give "en".
TEST(QvcpRequest, Language)
{
    LiveConnection lc;
    struct Row {
        const char* data;
        unsigned char fmt;
        const char* lang;
    } rows[] = {
        {R"({"lang":"de"})", 0x02, "de"},
        {R"({"lang":7})", 0x02, "en"},
        {R"({})", 0x02, "en"},
        {R"({"lang":"de"})", 0x00, "en"},
    };
    for (const Row& row : rows) {
        QvcpRequest& r = received(lc, row.data, row.fmt);
        r.getDataJson();
        EXPECT_EQ(r.getLanguage(), row.lang) << row.data;
    }
}

TEST(QvcpRequest, GetParamChecksAgainstThePattern)
{
    LiveConnection lc;
    // The raw string holds a backslash and an n, which the JSON parser turns into a real line
    // feed. The value of "nl" is therefore four characters long.
    QvcpRequest& r = received(lc, R"({"domain":"example.org","count":"x12y","empty":"","nl":"abc\n"})");
    r.getDataJson();
    struct Row {
        const char* name;
        const char* pattern;
        const char* result; // null: refused
    } rows[] = {
        {"domain", "^[a-z.]+$", "example.org"},
        {"domain", "^[0-9]+$", nullptr},
        // Unanchored patterns search: containing a match is enough.
        {"count", "[0-9]+", "x12y"},
        {"count", "^[0-9]+$", nullptr},
        // A missing parameter is checked as "".
        {"missing", "^.*$", ""},
        {"missing", "[0-9]", nullptr},
        {"empty", "^$", ""},
        // Injection-looking values are only text to the check.
        {"domain", "^[a-z]+$", nullptr},
        // "$" is the end of the value, not a line feed before it.
        {"nl", "^[a-z]+$", nullptr},
        {"nl", "^[a-z]+\n$", "abc\n"},
    };
    for (const Row& row : rows) {
        if (row.result) {
            // The whole value is returned, not the part that matched: "[0-9]+" finds 12 in "x12y"
            // and the caller still gets "x12y".
            EXPECT_EQ(r.getParam(row.name, row.pattern), row.result) << row.name << " " << row.pattern;
            continue;
        }
        try {
            r.getParam(row.name, row.pattern);
            // Reached only if getParam returned, so a value accepted by mistake fails the test
            // instead of passing silently.
            ADD_FAILURE() << "accepted " << row.name << " with " << row.pattern;
        } catch (const Qvcp::exception& e) {
            EXPECT_EQ(e.status(), Qvcp::BadRequest);
            // The message names the parameter but does not repeat the value the peer sent.
            EXPECT_EQ(std::string(e.what()), std::string("Invalid value for '") + row.name + "'");
        }
    }
}

TEST(QvcpRequest, DataIsParsedOnceUnlessEmpty)
{
    LiveConnection lc;
    {
        // Announced length 0: null without parsing, in both variants.
        QvcpRequest& r = received(lc, "");
        EXPECT_TRUE(r.getDataJson().is_null());
        // The cast selects the const overload, which has to treat empty data in the same way.
        EXPECT_TRUE(static_cast<const QvcpRequest&>(r).getDataJson().is_null());
    }
    {
        // A kept value that is not empty is returned as it is, changes
        // included.
        QvcpRequest& r = received(lc, R"({"a":1})");
        r.getDataJson()["a"] = 2;
        // Parsing the text again would bring back 1, so reading 2 proves that the kept value was
        // returned.
        EXPECT_EQ(r.getDataJson()["a"], 2);
    }
    {
        // {} counts as empty: each call parses again and yields {} again.
        QvcpRequest& r = received(lc, "{}");
        // The added member makes the kept value non-empty, so the next call returns it with size
        // 1. After clear() it counts as empty again, and parsing "{}" once more gives an empty
        // object, not null.
        r.getDataJson()["added"] = 1;
        EXPECT_EQ(r.getDataJson().size(), 1u);
        r.getDataJson().clear();
        EXPECT_TRUE(r.getDataJson().is_object());
        EXPECT_TRUE(r.getDataJson().empty());
    }
    {
        // The peer's data is read as every document from outside is
        // (JsonInput::parse): the library's parse error, under one type.
        QvcpRequest& r = received(lc, "{not json");
        // Asking for a parameter does not trigger parsing, so broken data goes unnoticed until
        // getDataJson is called.
        EXPECT_FALSE(r.hasParam("x"));
        EXPECT_THROW(r.getDataJson(), JsonInput::Error);
        EXPECT_THROW(static_cast<const QvcpRequest&>(r).getDataJson(), JsonInput::Error);
    }
    {
        // Strict: one value, nothing after it.
        QvcpRequest& r = received(lc, R"({"a":1} {"b":2})");
        // The first object alone would be valid; the second one after it makes the whole text an
        // error.
        EXPECT_THROW(r.getDataJson(), JsonInput::Error);
    }
    {
        // Bounded: 64 levels are read, 65 are not, and neither is a NUL
        // byte, which the library would take for the end of the text.
        const std::string deepest = std::string(64, '[') + std::string(64, ']');
        EXPECT_EQ(received(lc, deepest).getDataJson().dump(), deepest);
        // One more pair of brackets around the 64 makes 65 levels.
        QvcpRequest& deeper = received(lc, "[" + deepest + "]");
        EXPECT_THROW(deeper.getDataJson(), JsonInput::Error);
        // The length is given explicitly: 3 characters, the NUL and 3 more make 7. Without it the
        // string would end at the NUL and hold just "[3]", which is valid.
        QvcpRequest& nul = received(lc, std::string("[3]\0[4]", 7));
        EXPECT_THROW(nul.getDataJson(), JsonInput::Error);
    }
}

TEST(QvcpRequest, AbortOnlySetsTheFlag)
{
    LiveConnection lc;
    QvcpRequest& r = received(lc, "{}");
    EXPECT_FALSE(r.isAborted());
    r.abort();
    EXPECT_TRUE(r.isAborted());
}

TEST(QvcpRequest, AnswerGoesOutOnTheConnection)
{
    LiveConnection lc;
    QvcpRequest& r = received(lc, "{}", 0x02, 31, "cli.execute");
    // The answer takes its task ID from the request, which is how 31 comes back below. The return
    // value 0 means success.
    EXPECT_EQ(r.answer(QvcpPacket(r, json{{"success", true}}, ".status")), 0);
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, "cli.execute.status");
    EXPECT_EQ(got[0].taskId, 31u);
    EXPECT_EQ(got[0].data, R"({"success":true})");
}

TEST(QvcpRequest, AnswerWithoutAConnectionIsRefused)
{
    // A request made without a connection has nowhere to send to, and answer() reports that by
    // throwing instead of returning a code.
    QvcpRequest r(nullptr);
    try {
        r.answer(QvcpPacket("x"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only incoming packets can be used to answer!");
    }
}

TEST(QvcpRequest, ErrorAnswers)
{
    LiveConnection lc;
    QvcpRequest& r = received(lc, "{}", 0x02, 9, "cli.execute");
    // The extra members are laid over the standard ones, so on a clash the extra value stays:
    // success false with an extra of true gives true. Null adds nothing. Without a request the
    // command name is given directly and the task ID is 0.
    struct Row {
        const char* what;
        QvcpError error;
        const char* cmd;
        unsigned taskId;
        const char* body;
    } rows[] = {
        {"answer", QvcpError(r, "it broke"), "cli.execute.status", 9, R"({"detail":"it broke","success":false})"},
        {"answer with extra", QvcpError(r, "it broke", json{{"domain", "example.org"}}), "cli.execute.status", 9,
         R"({"detail":"it broke","domain":"example.org","success":false})"},
        {"extra's success wins", QvcpError(r, "it broke", json{{"success", true}}), "cli.execute.status", 9,
         R"({"detail":"it broke","success":true})"},
        {"extra's detail wins", QvcpError(r, "it broke", json{{"detail", "mine"}}), "cli.execute.status", 9,
         R"({"detail":"mine","success":false})"},
        {"null extra", QvcpError(r, "it broke", json()), "cli.execute.status", 9,
         R"({"detail":"it broke","success":false})"},
        {"no request", QvcpError("policy.get", "nope"), "policy.get.status", 0, R"({"detail":"nope","success":false})"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.getCmd(), row.cmd) << row.what;
        EXPECT_EQ(row.error.getTaskId(), row.taskId) << row.what;
        EXPECT_EQ(text(row.error), row.body) << row.what;
        EXPECT_EQ(row.error.getFormat(), QvcpPacket::Json);
        EXPECT_TRUE(row.error.getFinal());
    }
    EXPECT_EQ(QvcpError("x", "y").getVersion(), 1);
    // Extra data has to be an object or null, because its members are merged by name. A string or
    // an array has none and is refused.
    EXPECT_THROW(QvcpError(r, "d", json("text")), json::type_error);
    EXPECT_THROW(QvcpError(r, "d", json::array({1})), json::type_error);
}

TEST(QvcpRequest, PeerOfANamedUnixSocket)
{
    qvtest::TempDir dir;
    const std::string path = dir.file("ctl.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps within the fixed size of sun_path and terminates the text; bind and connect
    // below both use this address.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    // Completes without a second thread, because the listener's backlog holds the connection until
    // accept fetches it.
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(listener);

    EventLoop loop;
    Socket::init(loop);
    ConnectionManager manager(&loop);
    // The accepting end, as a local service socket serves its tools.
    auto* conn = new QvcpConnection(&manager, Socket(loop, accepted));
    manager.registerConnection(conn);
    std::vector<QvcpRequest*> got;
    conn->setRequestCompleteCb([&](QvcpRequest& r) { got.push_back(&r); });
    Bytes p = packet("who", "{}");
    ASSERT_EQ(::write(client, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return got.size() == 1; }));
    QvcpRequest& r = *got[0];
    // The client end was never bound and has no name of its own, so the path reported for the peer
    // is the one the listener was bound to, the same as the server address.
    EXPECT_EQ(r.getPeerAddr(), path);
    EXPECT_EQ(r.getPeerPort(), "");
    // Both ends belong to this process, so the peer's process, user and group IDs must equal the
    // test's own.
    EXPECT_EQ(r.getPeerPid(), static_cast<int32_t>(getpid()));
    EXPECT_EQ(r.getPeerUid(), static_cast<int32_t>(getuid()));
    EXPECT_EQ(r.getPeerGid(), static_cast<int32_t>(getgid()));
    EXPECT_EQ(r.getServerAddr(), path);
    ::close(client);
}

} // namespace qvcprequest_test
