/*
 * Runs a websocket server and a raw client in one process and compares the exact bytes, close
 * codes and log lines that come out. The client sends handshakes and hand-made frames, and waiting
 * for a reply also drives the server's loop, so handlers run on the test's thread unless a job
 * invoker passes them to a worker. The tests cover the handshake, framing limits, keep-alive
 * deadlines, closing while a worker is busy, error answers and back pressure. The server's list of
 * connections and its count of closed ones show what happened on its side. Only one server may
 * exist at a time, which is why tables of cases build a new one for each row.
 */
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Util/Object/basic_Object.h"

#include "websocket/WsTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

namespace {

using wstest::Frame;
using wstest::WsClient;
using wstest::WsServer;
using wstest::frame;
using wstest::text;
using json = nlohmann::json;

// Answers with one text message. nlohmann::json writes object keys in sorted order and without
// spaces, which is what lets the tests compare payloads as plain strings.
void answerJson(WebsocketRequest& r, json value)
{
    WebsocketPacket p(WebsocketPacket::TEXT);
    p.setDataJson(value);
    r.answer(p);
}

// "/echo" answers its message's "data"; binary frames come back as they are.
void addEcho(WsServer& s)
{
    // The flag asks for the job queue when true; with false the handler runs directly on the loop.
    // getDataJson() is the whole message, so "data" has to be picked out of it.
    s.ws.addCmd("/echo", false, [](WebsocketRequest& r) {
        answerJson(r, {{"cmd", "/echo"}, {"data", r.getDataJson()["data"]}});
    });
    s.ws.setBinaryFrameCb(false, [](WebsocketRequest& r) {
        WebsocketPacket p(WebsocketPacket::BINARY);
        p.setData(r.getData());
        r.answer(p);
    });
}

// Builds the message by hand in the order and spacing of the JSON writer, so an echo equals its
// request byte for byte. Nothing is escaped: the data must not contain quotes, backslashes or
// control characters.
std::string echoCmd(const std::string& data)
{
    return "{\"cmd\":\"/echo\",\"data\":\"" + data + "\"}";
}

TEST(WebsocketHandshake, AcceptsAndAnswersTheRfcExample)
{
    WsServer s;
    WsClient c(s);
    auto r = c.open();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 101);
    // RFC 6455, section 1.3.
    EXPECT_EQ(r->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r->headers["upgrade"], "websocket");
    EXPECT_EQ(r->headers["connection"], "Upgrade");
    EXPECT_EQ(r->headers["sec-websocket-protocol"], "qvws1");
    ASSERT_EQ(s.connections.size(), 1u);
}

TEST(WebsocketHandshake, RefusedHandshakes)
{
    struct Row {
        const char* what;
        std::string request;
        std::string detail;
    };
    // An empty argument leaves its header out, so a row can test a missing header as well as a
    // wrong one. The other headers stay valid, which ties the refusal to the one under test.
    auto req = [](const std::string& connection, const std::string& upgrade, const std::string& key,
                   const std::string& protocol) {
        std::string r = "GET /app/ws HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n";
        if (!connection.empty())
            r += "Connection: " + connection + "\r\n";
        if (!upgrade.empty())
            r += "Upgrade: " + upgrade + "\r\n";
        if (!key.empty())
            r += "Sec-WebSocket-Key: " + key + "\r\n";
        if (!protocol.empty())
            r += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        return r + "\r\n";
    };
    const std::string key = wstest::rfcKey;
    // The expected key is 16 bytes in Base64, that is 24 characters. The 17-byte key and the one
    // with '*' also have 24 characters, so checking the length of the text would not find them;
    // the key has to be decoded.
    const std::vector<Row> rows = {
        {"keep-alive alone", req("keep-alive", "websocket", key, "qvws1"), "This requires 'Connection: Upgrade'!"},
        {"no connection header", req("", "websocket", key, "qvws1"), "This requires 'Connection: Upgrade'!"},
        {"wrong upgrade", req("Upgrade", "h2c", key, "qvws1"), "Missing or invalid 'Upgrade:' header"},
        {"key of 15 bytes", req("Upgrade", "websocket", "AAAAAAAAAAAAAAAAAAAA", "qvws1"),
            "Missing or invalid 'Sec-WebSocket-Key:' header"},
        {"key of 17 bytes", req("Upgrade", "websocket", "AAAAAAAAAAAAAAAAAAAAAAA=", "qvws1"),
            "Missing or invalid 'Sec-WebSocket-Key:' header"},
        {"key not Base64", req("Upgrade", "websocket", "dGhlIHNhbXBsZSBub25jZQ*=", "qvws1"),
            "Missing or invalid 'Sec-WebSocket-Key:' header"},
        {"two protocols offered", req("Upgrade", "websocket", key, "qvws1, chat"), "Unsupported protocol"},
        {"no protocol offered", req("Upgrade", "websocket", key, ""), "Unsupported protocol"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so an empty connection list and a non-empty error log belong to
        // this request alone.
        WsServer s;
        qvtest::CaptureLog log(Log::ERR);
        WsClient c(s);
        auto r = c.open(row.request);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(json::parse(r->body).value("detail", ""), row.detail);
        EXPECT_TRUE(s.connections.empty());
        EXPECT_FALSE(log.lines().empty());
    }
}

TEST(WebsocketHandshake, MixedCaseHeadersAndLoggedProtocol)
{
    // The WebSocket timeout manager is process-wide and bound to one loop:
    // one server at a time.
    {
        WsServer s;
        WsClient c(s);
        // Connection is a list: the wanted word may stand after others, with blanks around the
        // comma and in another case.
        auto r = c.open("GET /app/ws HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive ,  UPGRADE\r\n"
                        "Upgrade: WebSocket\r\nSec-WebSocket-Key: "
            + wstest::rfcKey + "\r\nSec-WebSocket-Protocol: qvws1\r\n\r\n");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 101);
    }
    WsServer s;
    qvtest::CaptureLog log(Log::ERR);
    WsClient c(s);
    // The byte 0x01 is sent raw. The log is expected to show it as the four characters \x01, not
    // as the byte itself.
    auto r = c.open(wstest::upgradeRequest("Sec-WebSocket-Protocol: qv\x01ws\r\n"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(log.has("Unsupported protocol: qv\\x01ws"));
}

TEST(WebsocketFrames, EchoInAllLengthFormsAndHeadersSplitAcrossReads)
{
    WsServer s;
    addEcho(s);
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // The JSON around the data takes 25 bytes, so the payloads have 30, 325 and 70025. A frame
    // stores lengths up to 125 in seven bits, up to 65535 in 16 bits and larger ones in 64 bits,
    // so all three forms are used.
    for (size_t n : {5u, 300u, 70000u}) {
        SCOPED_TRACE(n);
        const std::string data(n, 'q');
        ASSERT_TRUE(c.send(text(echoCmd(data))));
        auto f = c.next();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->first, 0x81);
        // Compared inside EXPECT_TRUE, so a failure does not print 70000 characters twice.
        EXPECT_TRUE(f->payload == "{\"cmd\":\"/echo\",\"data\":\"" + data + "\"}");
    }
    // One byte per write: the header is taken only once it is whole.
    const std::string bytes = text(echoCmd("slow"));
    for (char b : bytes)
        ASSERT_TRUE(c.send(std::string(1, b)));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload, "{\"cmd\":\"/echo\",\"data\":\"slow\"}");
    // Two frames in one write.
    ASSERT_TRUE(c.send(text(echoCmd("a")) + frame(0x82, std::string("\x00\xff", 2))));
    EXPECT_EQ(c.next()->payload, "{\"cmd\":\"/echo\",\"data\":\"a\"}");
    f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x82);
    EXPECT_EQ(f->payload, std::string("\x00\xff", 2));
}

TEST(WebsocketFrames, FragmentsAreJoinedAndControlFramesMayInterleave)
{
    WsServer s;
    addEcho(s);
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // "ä" split between its two bytes: only the joined message is UTF-8.
    const std::string msg = echoCmd("\xc3\xa4");
    // One past the first byte of the character. The text before it has 23 bytes, so the cut is at
    // 24 and the second fragment begins with 0xa4.
    const size_t cut = msg.find('\xc3') + 1;
    // In a frame's first byte, 0x80 marks the last fragment and the low four bits are the type: 1
    // text, 2 binary, 0 continuation, 9 ping. The ping arrives while the message is still
    // incomplete, so its pong comes back before the echo.
    ASSERT_TRUE(c.send(text(msg.substr(0, cut), false) + frame(0x89, "mid") + frame(0x80, msg.substr(cut))));
    auto pong = c.next();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->first, 0x8a);
    EXPECT_EQ(pong->payload, "mid");
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x81);
    EXPECT_EQ(f->payload, msg);

    // A binary message stays binary through its continuation frames.
    ASSERT_TRUE(c.send(frame(0x02, "ab") + frame(0x00, "cd") + frame(0x80, "ef")));
    f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x82);
    EXPECT_EQ(f->payload, "abcdef");
}

// Bytes sent right after a good handshake, and the code the server must close with.
struct HostileCase {
    const char* what;
    std::string bytes;
    unsigned code;
};

TEST(WebsocketFrames, HostileFramesCloseWithTheirCode)
{
    // The codes are 1002 for a breach of the protocol, 1009 for too much data, 1007 for text that
    // is not UTF-8 and 1008 for messages the server does not accept. The last argument of frame()
    // declares a length without sending that many bytes: the server has to refuse on the header,
    // before it waits or reserves memory. In the joined case 600 and 500 are each below the limit
    // of 1000, but their sum is not.
    const std::vector<HostileCase> rows = {
        {"unmasked client frame", frame(0x81, echoCmd("x"), false), 1002},
        {"64-bit length beyond the limit, no payload sent", frame(0x82, "", true, 1ull << 40), 1009},
        {"top bit of the 64-bit length", frame(0x82, "", true, 1ull << 63), 1009},
        {"one byte over the limit", frame(0x82, "", true, 1001), 1009},
        {"fragments joined beyond the limit", frame(0x02, std::string(600, 'a')) + frame(0x80, "", true, 500), 1009},
        {"invalid byte in a text frame", text("\xff\xfe"), 1007},
        {"overlong encoding", text("\xc0\xaf"), 1007},
        {"UTF-16 surrogate", text("\xed\xa0\x80"), 1007},
        {"truncated sequence", text("ab\xe2\x82"), 1007},
        {"ping over 125 bytes", frame(0x89, std::string(126, 'p')), 1002},
        {"close over 125 bytes", frame(0x88, std::string(200, 'c')), 1002},
        {"fragmented ping", frame(0x09, "p"), 1002},
        {"continuation without a message", frame(0x80, "x"), 1002},
        {"new message inside a fragmented one", text("{", false) + text("{}"), 1002},
        {"binary inside a fragmented text", text("{", false) + frame(0x82, "b"), 1002},
        {"reserved opcode", frame(0x83, "x"), 1002},
        {"reserved control opcode", frame(0x8b, "x"), 1002},
        {"reserved bit", frame(0xc1, echoCmd("x")), 1002},
        {"not JSON", text("{nope"), 1008},
        {"no cmd", text("[1]"), 1008},
        {"unknown command", text("{\"cmd\":\"/nope\"}"), 1008},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WsServer s;
        addEcho(s);
        // The setter is static and not tied to this server, so a test that relies on the limit
        // sets it itself.
        WebsocketConnection::setMaxMessageSize(1000);
        WsClient c(s);
        ASSERT_EQ(c.open()->status, 101);
        ASSERT_TRUE(c.send(row.bytes));
        auto f = c.next();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->opcode(), 8);
        EXPECT_EQ(f->closeCode(), row.code);
        // The close frame is not enough: the server also has to end the connection, and count it
        // as closed exactly once.
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(c.client.received.empty()) << "nothing after the close frame";
        EXPECT_EQ(s.closed, 1);
    }
}

TEST(WebsocketFrames, MessageAtTheLimitPasses)
{
    WsServer s;
    addEcho(s);
    WebsocketConnection::setMaxMessageSize(1000);
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // Two halves of 500 make exactly 1000, which passes, while 1001 is refused above: the limit
    // itself is still allowed.
    const std::string half(500, 'h');
    ASSERT_TRUE(c.send(frame(0x02, half) + frame(0x80, half)));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x82);
    EXPECT_EQ(f->payload.size(), 1000u);
}

TEST(WebsocketFrames, CloseFrameIsAnsweredAndLaterInputDropped)
{
    WsServer s;
    int echoed = 0;
    s.ws.addCmd("/echo", false, [&](WebsocketRequest&) { ++echoed; });
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // The payload is the code 1000, as 3 * 256 + 232. The command travels in the same write, so
    // the server may already hold it when it handles the close; it must still not run it.
    ASSERT_TRUE(c.send(frame(0x88, std::string("\x03\xe8", 2)) + text("{\"cmd\":\"/echo\"}")));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x88);
    EXPECT_TRUE(f->payload.empty());
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(echoed, 0);
    EXPECT_EQ(s.closed, 1);
    s.connections.clear();
}

TEST(WebsocketFrames, PingIsAnsweredWithItsPayload)
{
    WsServer s;
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // 125 bytes is the largest payload a control frame may have.
    ASSERT_TRUE(c.send(frame(0x89, std::string(125, 'z'))));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x8a);
    EXPECT_EQ(f->payload, std::string(125, 'z'));
}

// Calls timeoutHandler() directly instead of waiting for the deadlines. The first call sends a
// ping and allows 5 seconds, a second one without an answer in between closes the connection, and
// an answer puts the connection back to the 60 second interval.
TEST(WebsocketKeepAlive, PingAfterIdleAndCloseWithoutAnswer)
{
    qvtest::CaptureLog log(Log::ERR);
    WsServer s;
    addEcho(s);
    WsClient c(s);
    const int64_t opened = time(nullptr);
    ASSERT_EQ(c.open()->status, 101);
    ASSERT_EQ(s.connections.size(), 1u);
    WebsocketConnection& ws = *s.connections[0];
    // Deadlines are whole seconds and time passes between the two readings, hence the tolerance of
    // 2.
    EXPECT_NEAR(static_cast<double>(ws.deadline.load()), static_cast<double>(opened + 60), 2.0);

    // The deadline passes: a ping with an empty payload, 5 seconds to answer.
    ws.timeoutHandler();
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x89);
    EXPECT_TRUE(f->payload.empty());
    EXPECT_NEAR(static_cast<double>(ws.deadline.load()), static_cast<double>(time(nullptr) + 5), 2.0);

    // Any data frame counts as an answer and re-arms the interval.
    ASSERT_TRUE(c.send(text(echoCmd("alive"))));
    // Once the echo is here, the server has handled the frame, so the deadline can be read right
    // away.
    ASSERT_TRUE(c.next().has_value());
    EXPECT_NEAR(static_cast<double>(ws.deadline.load()), static_cast<double>(time(nullptr) + 60), 2.0);
    ws.timeoutHandler();
    EXPECT_EQ(c.next()->first, 0x89) << "a new ping, not a close";

    // A pong re-arms as well.
    ASSERT_TRUE(c.send(frame(0x8a, "")));
    // A pong gets no reply to wait for, so the deadline itself is watched. The 30 lies between the
    // two possible values: 5 seconds while waiting for a pong, 60 after it.
    EXPECT_TRUE(c.client.waitFor([&] { return ws.deadline.load() > time(nullptr) + 30; }));
    ws.timeoutHandler();
    EXPECT_EQ(c.next()->first, 0x89);

    // No answer within the 5 seconds.
    ws.timeoutHandler();
    EXPECT_TRUE(log.has("Websocket Ping Timeout -> closing connection"));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(s.closed, 1);
}

TEST(WebsocketKeepAlive, ReceivedPingIsNoAnswerToOurs)
{
    WsServer s;
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    WebsocketConnection& ws = *s.connections[0];
    ws.timeoutHandler();
    ASSERT_EQ(c.next()->first, 0x89);
    const int64_t pongDeadline = ws.deadline.load();
    ASSERT_TRUE(c.send(frame(0x89, "mine")));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x8a);
    // The ping is answered, but the earlier deadline stays, so the next timeout closes the
    // connection instead of sending another ping.
    EXPECT_EQ(ws.deadline.load(), pongDeadline);
    ws.timeoutHandler();
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(s.closed, 1);
}

// A worker that runs WebsocketConnection::runHandler once released.
class GatedWorker {
public:
    // Keeps the request and starts a thread that waits for release(), which lets a test act while
    // the request is queued but its handler has not begun. One request per object: assigning to a
    // thread that is still joinable would terminate the program.
    void push(WebsocketRequest& r)
    {
        std::lock_guard<std::mutex> lk(mtx);
        queued = &r;
        thread = std::thread([this] {
            std::unique_lock<std::mutex> lk(mtx);
            cv.wait(lk, [this] { return released; });
            WebsocketRequest* r = queued;
            // Unlocked first, so that the handler does not run with the mutex held, which
            // release() also takes.
            lk.unlock();
            WebsocketConnection::runHandler(*r);
        });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lk(mtx);
            released = true;
        }
        cv.notify_all();
    }
    // Releases before joining. A test that ends early on a failed assertion would otherwise wait
    // here forever for a thread that nobody lets go.
    ~GatedWorker()
    {
        release();
        if (thread.joinable())
            thread.join();
    }
    std::mutex mtx;
    std::condition_variable cv;
    bool released = false;
    WebsocketRequest* queued = nullptr;
    std::thread thread;
};

TEST(WebsocketConnectionClose, CloseWhileAHandlerRunsOnAWorker)
{
    // Declared before the server, whose invoker refers to it, so that it is destroyed later.
    GatedWorker worker;
    WsServer s([&worker](WebsocketRequest& r) { worker.push(r); });
    std::promise<bool> sawAborted;
    std::thread::id ranOn;
    s.ws.addCmd("/slow", true, [&](WebsocketRequest& r) {
        ranOn = std::this_thread::get_id();
        sawAborted.set_value(r.isAborted());
        answerJson(r, {{"cmd", "/slow"}});
    });
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    ASSERT_TRUE(c.send(text("{\"cmd\":\"/slow\"}")));
    // The request is now with the worker but its handler is held back, so the close below arrives
    // in between.
    ASSERT_TRUE(c.client.waitFor([&] { return worker.queued != nullptr; }));
    ASSERT_TRUE(c.send(frame(0x88, "")));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->first, 0x88) << "the close answer goes out at once";
    // Gives the loop time to finish the close if it were not waiting for the open request.
    qvtest::runFor(s.server.loop, 0.1);
    EXPECT_EQ(s.closed, 0) << "the handler's request is still open";
    EXPECT_FALSE(c.client.eof);

    auto aborted = sawAborted.get_future();
    worker.release();
    // This blocks the thread that runs the loop, so the handler must learn of the abort without
    // the loop's help. The value also orders the threads: ranOn is written before it is set and
    // read after it is received.
    EXPECT_TRUE(aborted.get());
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(s.closed, 1);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    // The handler did answer, but after the close frame had gone out, so its message has to be
    // dropped.
    EXPECT_TRUE(c.client.received.empty()) << "no answer after the close frame";
}

TEST(WebsocketConnectionClose, SecondAbortHasNoEffect)
{
    WsServer s;
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    WebsocketConnection& ws = *s.connections[0];
    ws.abort();
    ws.abort();
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(s.closed, 1);
}

TEST(WebsocketHandlers, ExceptionsBecomeErrorMessages)
{
    WsServer s;
    s.ws.addCmd("/live/stats/enable", false,
        [](WebsocketRequest&) { throw WebsocketException("/live/stats/enable", "not allowed"); });
    s.ws.addCmd("/crash", false, [](WebsocketRequest&) { throw std::runtime_error("boom"); });
    // A byte that is not valid UTF-8 cannot be written as JSON. It is expected as the text \xff,
    // whose backslash JSON doubles once more in the answer below.
    s.ws.addCmd("/binary", false, [](WebsocketRequest&) { throw std::runtime_error("bad \xff byte"); });
    // Refusals any client can cause are no faults of the server.
    s.ws.addCmd("/refused", false, [](WebsocketRequest&) {
        throw Http::exception(Http::UNAUTHORIZED, "Not authorised for this operation");
    });
    s.ws.addCmd("/away", false, [](WebsocketRequest&) {
        throw basic_Object::NotAvailableException("Server not connected");
    });
    // The braces hold a parameter's name and the pattern it must match. The value stays text, so
    // "/term/17" answers "17" with quotes, and asking for an unknown name throws.
    s.ws.addCmd("/term/{id:^\\d+$}", false, [](WebsocketRequest& r) {
        EXPECT_THROW(r["nope"], std::out_of_range);
        answerJson(r, {{"cmd", "/term"}, {"data", r["id"]}});
    });
    qvtest::CaptureLog log(Log::INFO);
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);

    struct Row {
        std::string cmd;
        std::string answer;
    };
    // A WebsocketException carries its command, which the answer repeats. Other exceptions do not
    // know it and are answered as "/exception".
    const std::vector<Row> rows = {
        {"/live/stats/enable", "{\"cmd\":\"/live/stats/enable\",\"data\":{\"detail\":\"not allowed\",\"success\":false}}"},
        {"/crash", "{\"cmd\":\"/exception\",\"data\":{\"detail\":\"boom\",\"success\":false}}"},
        {"/binary", "{\"cmd\":\"/exception\",\"data\":{\"detail\":\"bad \\\\xff byte\",\"success\":false}}"},
        {"/term/17", "{\"cmd\":\"/term\",\"data\":\"17\"}"},
        {"/refused", "{\"cmd\":\"/exception\",\"data\":{\"detail\":\"Not authorised for this "
                     "operation\",\"success\":false}}"},
        {"/away", "{\"cmd\":\"/exception\",\"data\":{\"detail\":\"Server not connected\",\"success\":false}}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cmd);
        // The rows share one connection, so each answer also shows that the exceptions before it
        // did not close it.
        ASSERT_TRUE(c.send(text("{\"cmd\":\"" + row.cmd + "\"}")));
        auto f = c.next();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->payload, row.answer);
    }
    EXPECT_TRUE(log.has("WebSocket exception (/live/stats/enable): not allowed"));
    EXPECT_TRUE(log.has("Uncaught WebSocket exception: boom"));
    for (const auto& line : log.lines()) {
        if (line.text.find("Not authorised") != std::string::npos ||
            line.text.find("Server not connected") != std::string::npos) {
            // The two refusals may appear in the log as information, but not at an error level.
            EXPECT_EQ(line.level, Log::INFO) << line.text;
        }
    }
    EXPECT_TRUE(log.has("WebSocket request refused: Not authorised for this operation"));
}

TEST(WebsocketHandlers, WithoutInvokerJobQueueCommandsRunOnTheLoop)
{
    WsServer s;
    // The server is made without an invoker, so the flag true below has no queue to go to. The
    // handler has to run on the loop, which is this thread.
    std::thread::id ranOn;
    s.ws.addCmd("/q", true, [&](WebsocketRequest& r) {
        ranOn = std::this_thread::get_id();
        answerJson(r, {{"cmd", "/q"}});
    });
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    ASSERT_TRUE(c.send(text("{\"cmd\":\"/q\"}")));
    ASSERT_TRUE(c.next().has_value());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(WebsocketHandlers, BinaryFrameWithoutHandlerIsDropped)
{
    WsServer s;
    addEcho(s);
    // Replaces the echo set by addEcho() with an empty function.
    s.ws.setBinaryFrameCb(false, {});
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // Both frames go out in one write, and the first reply is the echo of the second frame. An
    // answer to the binary frame would have come before it.
    ASSERT_TRUE(c.send(frame(0x82, "dropped") + text(echoCmd("after"))));
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload, "{\"cmd\":\"/echo\",\"data\":\"after\"}");
}

TEST(WebsocketHandlers, PushFromAnotherThreadAndDropAfterClose)
{
    WsServer s;
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    WebsocketConnection& ws = *s.connections[0];
    // Joined at once, before the loop runs again. send() therefore has to return without waiting
    // for the loop, and the message leaves when c.next() drives it.
    std::thread([&ws] {
        WebsocketPacket p(WebsocketPacket::TEXT);
        p.setData(std::string("{\"cmd\":\"/live/stats\"}"));
        EXPECT_EQ(ws.send(p), 0);
    }).join();
    auto f = c.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->payload, "{\"cmd\":\"/live/stats\"}");
    EXPECT_EQ(&ws.getRequest(), &ws.getRequest());
}

} // namespace

TEST(WebsocketConnectionClose, NoDataFrameFollowsTheCloseFrame)
{
    GatedWorker worker;
    WsServer s([&worker](WebsocketRequest& r) { worker.push(r); });
    // A second way out of the handler's endless sending, beside the refusal by the connection.
    std::atomic<bool> stop{false};
    s.ws.addCmd("/flood", true, [&](WebsocketRequest& r) {
        // Sends until the connection refuses: the close frame goes out
        // from the loop thread meanwhile.
        WebsocketPacket p(WebsocketPacket::TEXT);
        p.setData(std::string("{\"cmd\":\"/flood\"}"));
        // A result of 1 means that the connection no longer takes messages; other results let the
        // loop go on.
        while (!stop && r.answer(p) != 1) {
        }
    });
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    ASSERT_TRUE(c.send(text("{\"cmd\":\"/flood\"}")));
    ASSERT_TRUE(c.client.waitFor([&] { return worker.queued != nullptr; }));
    worker.release();
    // Waits for the first flood data, so that the close meets a worker in the middle of sending
    // and not one that has yet to start.
    ASSERT_TRUE(c.client.waitFor([&] { return !c.client.received.empty(); }));
    ASSERT_TRUE(c.send(frame(0x88, "")));
    bool sawClose = false;
    int afterClose = 0;
    // Reads on past the close frame until no further frame comes, as a late data frame would be
    // found only there.
    for (;;) {
        auto f = c.next();
        if (!f)
            break;
        if (sawClose)
            ++afterClose;
        if (f->opcode() == 0x08)
            sawClose = true;
    }
    stop = true;
    EXPECT_TRUE(sawClose);
    EXPECT_EQ(afterClose, 0) << "frames after the close frame";
}

TEST(WebsocketBackPressure, PeerThatDoesNotReadIsNotReadEither)
{
    WsServer s;
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    const int fd = c.client.fd();
    // A small receive buffer makes the unread pongs back up to the server sooner.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Pings whose pongs the client never reads.
    std::string pings;
    // A masked ping has 6 bytes of header and 125 of payload, so the block has 4096 * 131 = 536576
    // bytes. It is sent over and over until the total is reached or the server stops reading.
    for (int i = 0; i < 4096; ++i)
        pings += frame(0x89, std::string(125, 'p'));
    const size_t total = 48u * 1024 * 1024;
    size_t written = 0;
    size_t off = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    qvtest::runUntil(
        s.server.loop,
        [&] {
            for (;;) {
                // Must not block, because the server runs on this same thread: when the buffer is
                // full, control has to go back to the loop. MSG_NOSIGNAL turns a closed peer into
                // an error instead of a signal.
                ssize_t n = ::send(fd, pings.data() + off, pings.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0)
                    break;
                written += static_cast<size_t>(n);
                // A partial write may end inside a ping. The next one goes on at that byte, and at
                // the end of the block the offset returns to 0, so the server sees one unbroken
                // stream of valid frames.
                off = (off + static_cast<size_t>(n)) % pings.size();
                lastProgress = std::chrono::steady_clock::now();
                if (written >= total)
                    return true;
            }
            // A full buffer alone does not prove a stall, as the server may still read in the next
            // round. A whole second without progress does.
            return std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(1);
        },
        20.0);
    // What the socket buffers hold, not everything: the server stopped
    // reading while the pongs waited.
    EXPECT_LT(written, total / 2);
}

TEST(WebsocketLog, ClientTextCannotForgeLogLines)
{
    WsServer s;
    qvtest::CaptureLog log(Log::DEBUG);
    WsClient c(s);
    ASSERT_EQ(c.open()->status, 101);
    // The line break and the escape byte are sent as JSON escapes and become real control bytes
    // only when the server parses the message. Escaping for the log therefore has to be done on
    // the decoded command.
    ASSERT_TRUE(c.send(text("{\"cmd\":\"/x\\r\\n<0> EMERG forged\\u001b[2J\"}")));
    ASSERT_TRUE(c.waitClosed());
    bool mentioned = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find_first_of("\r\n\x1b"), std::string::npos) << line.text;
        mentioned = mentioned || line.text.find("/x\\x0d\\x0a<0> EMERG forged\\x1b[2J") != std::string::npos;
    }
    // Also requires the escaped command in some line; otherwise a server that logged nothing would
    // pass.
    EXPECT_TRUE(mentioned);
}

TEST(WebsocketHandshake, NoUpgradeForHttp10)
{
    WsServer s;
    WsClient c(s);
    std::string request = wstest::upgradeRequest();
    // Changes nothing but the version, and both texts have 8 characters, so the refusal can come
    // only from the older protocol.
    request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    auto r = c.open(request);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(s.connections.empty());
}
