/*
 * Drives command handlers, most of them failing, through a router on a live connection and checks
 * the log lines, the answers sent to the peer and the abort of a waiting task. A table pairs each
 * kind of failure with its expected message, status, log level and trace; runRow plays one entry
 * and gathers an Outcome, which the table tests compare once without and once with a waiting task.
 * The other tests build their own routers for error hooks, masking, worker threads and clean-up.
 * Many runs end with an "after" command as a marker: answers come in order, so whatever the
 * failure sent must precede the marker's answer, and silence can be asserted.
 */
#include "libtessel/Socket/Qvcp/QvcpConnection.h"

#include "libtessel/DB/DBException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace qvcphandlerrunner_test {

using namespace qvcptest;
using nlohmann::json;

namespace {

// The programs that answer commands switch tracing on at start.
class TracerOn : public ::testing::Environment {
public:
    void SetUp() override { ExceptionTracer::enable(); }
};
// The variable exists only for its initialiser, which registers the environment during static
// initialisation, before the tests run. GoogleTest takes ownership of the object, so nothing here
// may delete it.
[[maybe_unused]] ::testing::Environment* const tracerEnv = ::testing::AddGlobalTestEnvironment(new TracerOn);

// Writes the abort into storage owned by the caller, because the base abort takes the task out of
// the registry and the test looks at the result afterwards. The pointed-to optional must outlive
// the task.
struct RecordingTask : QvcpTask {
    RecordingTask(std::optional<std::pair<Qvcp::Status, std::string>>* out) : _out(out) {}
    void abort(Qvcp::Status status, const std::string& text) override
    {
        *_out = std::make_pair(status, text);
        // The base call has to stay: it removes the task, which the hasTask check after the run
        // relies on.
        QvcpTask::abort(status, text);
    }
    std::optional<std::pair<Qvcp::Status, std::string>>* _out;
};

// Takes the expected wording from the JSON library itself at run time, so the table keeps matching
// when the library phrases its errors differently. Text that parses yields an empty string.
std::string parseErrorText(const std::string& text)
{
    try {
        json parsed = json::parse(text);
        (void)parsed;
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// Uses the same failing lookup as the handler in the table, so both produce the same library text.
std::string outOfRangeText()
{
    try {
        json missing = json::object().at("missing");
        (void)missing;
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// One failure and everything it must cause. The message is compared for equality, not as a
// substring, both in the log and in the answer or abort text.
struct Row {
    const char* what;
    std::string data;       // sent as JSON unless binary
    // Selects the packet flag in runRow: 0x00 for binary, 0x02 for JSON.
    bool binary;
    // Runs inside the command handler. Rows that fail before the handler is reached pass an empty
    // function.
    std::function<void()> thrower;
    // Expected outcome; "%C" stands for the command part.
    std::string message;
    Qvcp::Status status;
    Log::level_t level;
    // Whether a line starting with "Got exception: " is expected at the row's own level.
    bool trace;
    // False for the thrown int: the hook takes a std::exception, and there is none to hand over.
    bool exceptionHandlerCalled;
};

// Replaces the first "%C" only and returns text without one unchanged, as the database rows need.
// "Unknown exception%C" becomes "Unknown exception (command: row.cmd, taskId: 42)".
std::string withCommand(std::string message, const std::string& commandPart)
{
    auto pos = message.find("%C");
    if (pos != std::string::npos)
        message.replace(pos, 2, commandPart);
    return message;
}

// Other tests pick rows by index, 1 for the JSON library error and 4 for the database failure with
// a cause, so new rows belong after those or the indexes must change too.
std::vector<Row> rows()
{
    // Stops after the colon, so the parser meets the end of input where a value is due.
    const std::string badJson = "{\"unterminated\": ";
    return {
        {"malformed JSON", badJson, false, [] {}, "QVCP exception (JSON): " + parseErrorText(badJson) + "%C",
         Qvcp::BadRequest, Log::WARNING, false, true},
        {"JSON library error in the handler", "{}", false, [] { json missing = json::object().at("missing"); },
         "QVCP exception (JSON): " + outOfRangeText() + "%C", Qvcp::BadRequest, Log::WARNING, false, true},
        {"database failure with SQL", "{}", false,
         [] { throw DB::DBException("duplicate key", "INSERT INTO t VALUES (1)"); },
         "Database exception: duplicate key\nSQL: INSERT INTO t VALUES (1)", Qvcp::InternalError, Log::WARNING, false,
         true},
        {"database failure without texts", "{}", false, [] { throw DB::DBException(nullptr, nullptr); },
         "Database exception: (-null-)", Qvcp::InternalError, Log::WARNING, true, true},
        {"database failure with a cause", "{}", false,
         [] {
             // throw_with_nested attaches the exception being handled at that moment, so it must
             // be called inside the catch block; elsewhere the new exception would carry no cause.
             try {
                 throw std::runtime_error("disk full");
             } catch (...) {
                 std::throw_with_nested(DB::DBException("write failed", nullptr));
             }
         },
         "Database exception: write failed", Qvcp::InternalError, Log::WARNING, false, true},
        {"database failure caused by one without text", "{}", false,
         [] {
             // The cause has no text of its own here, yet the expectations equal those of the row
             // above: the outer message alone is reported and no trace is written.
             try {
                 throw DB::DBException(nullptr, nullptr);
             } catch (...) {
                 std::throw_with_nested(DB::DBException("write failed", nullptr));
             }
         },
         "Database exception: write failed", Qvcp::InternalError, Log::WARNING, false, true},
        {"protocol failure 503", "{}", false,
         [] { throw Qvcp::exception(Qvcp::ServiceUnavailable, "agent not connected"); },
         "QVCP exception: agent not connected%C", Qvcp::ServiceUnavailable, Log::EMERG, false, true},
        {"protocol failure 500", "{}", false, [] { throw Qvcp::exception(Qvcp::InternalError, "bad state"); },
         "QVCP exception: bad state%C", Qvcp::InternalError, Log::EMERG, false, true},
        {"protocol failure 400", "{}", false, [] { throw Qvcp::exception(Qvcp::BadRequest, "Invalid value for 'x'"); },
         "QVCP exception: Invalid value for 'x'%C", Qvcp::BadRequest, Log::WARNING, false, true},
        {"other standard exception", "{}", false, [] { throw std::runtime_error("boom"); },
         "Uncaught exception: boom%C", Qvcp::InternalError, Log::EMERG, true, true},
        {"not a standard exception", "{}", false, [] { throw 42; }, "Unknown exception%C", Qvcp::InternalError,
         Log::EMERG, true, false},
        {"binary packet for a JSON-only command", "raw", true, [] {},
         "Uncaught exception: Binary formated packet set but no handler set!%C", Qvcp::InternalError, Log::EMERG, true,
         true},
        // Refused by the bounded reader before anything walks the value:
        // unbounded, the copy taken for the handler ended the process.
        {"nested far past the bound", std::string(150000, '[') + std::string(150000, ']'), false, [] {},
         "QVCP exception (JSON): nesting deeper than 64 levels%C", Qvcp::BadRequest, Log::WARNING, false, true},
        {"a NUL byte after a whole document", std::string("{}\0{\"x\": 1}", 11), false, [] {},
         "QVCP exception (JSON): a NUL byte in the document%C", Qvcp::BadRequest, Log::WARNING, false, true},
    };
}

// Holds its results by value because the connection, the router and the log capture all end with
// runRow.
struct Outcome {
    std::vector<qvtest::LogLine> lines;
    std::vector<WirePacket> sent;
    int exceptionHandlerCalls = 0;
    std::optional<std::pair<Qvcp::Status, std::string>> aborted;
    // The id the packet really carried, needed to build the expected text when the registry chose
    // it.
    uint32_t taskId = 0;
};

// Runs one failing command with the given task id; with withTask a task of
// that id waits for the request.
Outcome runRow(const Row& row, bool withTask, uint32_t taskId = 42)
{
    Outcome o;
    // Locals are destroyed in reverse order, so the capture outlives the connection and the router
    // declared after it.
    qvtest::CaptureLog log;
    LiveConnection lc;
    // The hook only counts and leaves its details and send flag alone, so an answer seen in the
    // outcome is the router's own decision. No queue callback is given, since both commands are
    // registered to run directly.
    QvcpRouter router(nullptr, [&](QvcpRequest&, const std::exception&, json&, bool&) { ++o.exceptionHandlerCalls; });
    router.addCmd("row.cmd", false, [&](QvcpRequest&, json&) { row.thrower(); });
    router.addCmd("after", false, [](QvcpRequest& r, json&) { r.answer(QvcpPacket(r, json::object(), ".status")); });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
    // The registry assigns the id, which replaces the one passed in; the packet must carry it for
    // the failure to reach this task.
    if (withTask)
        taskId = QvcpTask::newTask<RecordingTask>(&o.aborted).getId();
    o.taskId = taskId;
    lc.feed(packet("row.cmd", row.data, taskId, row.binary ? 0x00 : 0x02));
    // A marker packet: whatever the failure sent arrives before its answer.
    lc.feed(packet("after", "{}"));
    // The marker's own answer is not part of the result, so a row with one error answer gives a
    // size of 1.
    o.sent = lc.answersUntil("after.status");
    o.lines = log.lines();
    return o;
}

} // namespace

TEST(QvcpHandlerRunner, EveryExceptionKindAnsweredToTheSender)
{
    for (const Row& row : rows()) {
        Outcome o = runRow(row, false);
        // No task waits under 42, the default id of runRow, so the failure has to be answered to
        // the sender.
        const std::string message = withCommand(row.message, " (command: row.cmd, taskId: 42)");
        ASSERT_FALSE(o.lines.empty()) << row.what;
        // Searches all lines because others may be logged as well. The assertion that follows
        // guards the dereference of the iterator.
        auto first = std::find_if(o.lines.begin(), o.lines.end(), [&](const auto& l) { return l.text == message; });
        ASSERT_NE(first, o.lines.end()) << row.what << ": no line " << message;
        EXPECT_EQ(first->level, row.level) << row.what;
        bool traced = std::any_of(o.lines.begin(), o.lines.end(), [&](const auto& l) {
            // rfind with start position 0 matches only at the beginning of the line, so it works
            // as a prefix test without scanning the rest.
            return l.text.rfind("Got exception: ", 0) == 0 && l.level == row.level;
        });
        EXPECT_EQ(traced, row.trace) << row.what;
        EXPECT_EQ(o.exceptionHandlerCalls, row.exceptionHandlerCalled ? 1 : 0) << row.what;
        ASSERT_EQ(o.sent.size(), 1u) << row.what;
        EXPECT_EQ(o.sent[0].cmd, "row.cmd.status") << row.what;
        EXPECT_EQ(o.sent[0].taskId, 42u) << row.what;
        // The peer reads the same text that was logged. Comparing parsed values keeps the order of
        // the members out of the check.
        EXPECT_EQ(json::parse(o.sent[0].data), (json{{"success", false}, {"detail", message}})) << row.what;
    }
}

TEST(QvcpHandlerRunner, EveryExceptionKindAbortsAWaitingTask)
{
    for (const Row& row : rows()) {
        Outcome o = runRow(row, true);
        ASSERT_TRUE(o.aborted.has_value()) << row.what;
        // The status is checked only in this test, because the answer to a peer carries just
        // success and detail.
        EXPECT_EQ(o.aborted->first, row.status) << row.what;
        EXPECT_EQ(o.aborted->second,
                  withCommand(row.message, " (command: row.cmd, taskId: " + std::to_string(o.taskId) + ")"))
            << row.what;
        EXPECT_FALSE(QvcpTask::hasTask(o.taskId)) << row.what;
        EXPECT_TRUE(o.sent.empty()) << row.what << ": the waiting task reports, the peer gets nothing";
    }
}

namespace {

// A waiting task that fails while it reports, after the base has removed it.
struct FailingAbortTask : QvcpTask {
    void abort(Qvcp::Status status, const std::string& text) override
    {
        QvcpTask::abort(status, text);
        throw Qvcp::exception(Qvcp::ServiceUnavailable, "client gone");
    }
};

} // namespace

// Regression: a task whose abort failed with a protocol exception was taken
// for a task that had vanished, and the peer got an error answer to its own
// answer.
TEST(QvcpHandlerRunner, TaskFailingWhileItReportsSendsNothingToThePeer)
{
    qvtest::CaptureLog log;
    LiveConnection lc;
    int disconnects = 0;
    // Counts the callback so that the end of the test can tell a single disconnect from a repeated
    // one.
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    QvcpRouter router(nullptr, nullptr);
    router.addCmd("web.get.status", false, [](QvcpRequest&, json&) { throw std::runtime_error("bad answer"); });
    router.addCmd("after", false, [](QvcpRequest& r, json&) { r.answer(QvcpPacket(r, json::object(), ".status")); });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
    const unsigned id = QvcpTask::newTask<FailingAbortTask>().getId();
    // Both packets go in with one feed, so the connection must carry on with the second after the
    // first has failed twice, in the handler and in the abort.
    lc.feed(concat({packet("web.get.status", "{}", id), packet("after", "{}")}));
    EXPECT_TRUE(lc.answersUntil("after.status").empty());
    EXPECT_FALSE(QvcpTask::hasTask(id));
    EXPECT_TRUE(log.contains("client gone"));
    // Finished all the same: the closed connection goes.
    lc.peerClose();
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(disconnects, 1);
}

TEST(QvcpHandlerRunner, DatabaseCauseIsLoggedInsteadOfTheTrace)
{
    // Row 4 nests "disk full" inside "write failed". Its message expectation covers the outer text
    // only, so the line for the cause is checked here.
    const Row row = rows()[4];
    Outcome o = runRow(row, false);
    bool cause = std::any_of(o.lines.begin(), o.lines.end(),
                             [](const auto& l) { return l.text == "- because of: disk full"; });
    EXPECT_TRUE(cause);
}

// Malformed data with the switch on fails earlier, in the reader's dump;
// what reaches the runner then is a JSON error inside the handler.
TEST(QvcpHandlerRunner, JsonErrorsShowTheTraceOnlyWithTheDebugSwitch)
{
    // Row 1 sends valid JSON and fails inside the handler, which keeps the failure in the runner
    // whichever way the switch is set.
    const Row row = rows()[1];
    auto traced = [](const Outcome& o) {
        return std::any_of(o.lines.begin(), o.lines.end(), [](const auto& l) {
            return l.text.rfind("Got exception: ", 0) == 0 && l.level == Log::WARNING;
        });
    };
    // The switch is static and shared by all connections. It must be off again before the second
    // run and must stay off, since the table tests expect JSON errors without a trace.
    QvcpConnection::qvcp_debug = true;
    Outcome on = runRow(row, false);
    QvcpConnection::qvcp_debug = false;
    Outcome off = runRow(row, false);
    EXPECT_TRUE(traced(on));
    EXPECT_FALSE(traced(off));
}

TEST(QvcpHandlerRunner, FailedRequestDataIsLoggedIndentedWithSecretsMasked)
{
    qvtest::CaptureLog log;
    LiveConnection lc;
    QvcpRouter router(nullptr, nullptr);
    router.addCmd("mail.add", false, [](QvcpRequest&, json&) { throw std::runtime_error("nope"); });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
    // The two values to be masked sit at different depths and under different keys, while "box"
    // must stay readable. The expected dump lists "opts" before "password", unlike the input,
    // because the JSON library sorts object keys.
    lc.feed(packet("mail.add", R"({"box":"ann","password":"hunter2","opts":{"smtp_pass":"p2"}})"));
    std::vector<std::string> debug;
    for (const auto& l : log.lines())
        if (l.level == Log::DEBUG)
            debug.push_back(l.text);
    // Exactly one debug line is expected, and the assertion also guards the index access below.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0], "{\n  \"box\": \"ann\",\n  \"opts\": {\n    \"smtp_pass\": \"********\"\n  },\n"
                        "  \"password\": \"********\"\n}");
}

TEST(QvcpHandlerRunner, WhoGetsAnErrorAnswer)
{
    // With task id 0 the peer hears of a failure only if the hook sets the flag or adds members; a
    // nonzero id without a waiting task is answered regardless. The body is not looked at when no
    // answer is expected. The detail text names the task id only when it is not 0.
    struct Case {
        const char* what;
        uint32_t taskId;
        std::function<void(json&, bool&)> hook;
        bool answered;
        json body;
    } cases[] = {
        {"no task, nothing from the hook", 0, [](json&, bool&) {}, false, {}},
        {"no task, hook asks for an answer", 0, [](json&, bool& send) { send = true; }, true,
         {{"success", false}, {"detail", "Uncaught exception: fail (command: c.fail)"}}},
        {"no task, hook adds members", 0, [](json& extra, bool&) { extra["server"] = "web1"; }, true,
         {{"success", false}, {"detail", "Uncaught exception: fail (command: c.fail)"}, {"server", "web1"}}},
        {"no task, hook overrides success", 0,
         [](json& extra, bool& send) {
             // Members from the hook are laid over the defaults, so this true replaces the usual
             // false while the detail text stays.
             extra["success"] = true;
             send = true;
         },
         true, {{"success", true}, {"detail", "Uncaught exception: fail (command: c.fail)"}}},
        {"task id without a waiting task", 7, [](json&, bool&) {}, true,
         {{"success", false}, {"detail", "Uncaught exception: fail (command: c.fail, taskId: 7)"}}},
    };
    for (const Case& c : cases) {
        // Each case gets its own connection and router, so neither answers nor hooks carry over to
        // the next.
        LiveConnection lc;
        QvcpRouter router(nullptr, [&](QvcpRequest&, const std::exception&, json& extra, bool& send) {
            c.hook(extra, send);
        });
        router.addCmd("c.fail", false, [](QvcpRequest&, json&) { throw std::runtime_error("fail"); });
        router.addCmd("after", false, [](QvcpRequest& r, json&) { r.answer(QvcpPacket(r, json::object(), ".status")); });
        lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
        lc.feed(concat({packet("c.fail", "{}", c.taskId), packet("after", "{}")}));
        auto got = lc.answersUntil("after.status");
        // Must be an assertion that stops the test, since got[0] is read below when an answer is
        // due.
        ASSERT_EQ(got.size(), c.answered ? 1u : 0u) << c.what;
        if (c.answered) {
            EXPECT_EQ(got[0].cmd, "c.fail.status") << c.what;
            EXPECT_EQ(got[0].taskId, c.taskId) << c.what;
            EXPECT_EQ(json::parse(got[0].data), c.body) << c.what;
        }
    }
}

// Regression: error details that were not an object made building the
// answer throw, which left the request unfinished; on a worker that kept the
// connection from ever being cleaned up.
TEST(QvcpHandlerRunner, UnusableErrorDetailsStillAnswerAndFinish)
{
    qvtest::CaptureLog log;
    LiveConnection lc;
    int disconnects = 0;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    // The queue callback does nothing, so the request stays pending until the test runs it on a
    // thread. The hook turns the details into a string, which has no members to merge into the
    // answer.
    QvcpRouter router([](QvcpRequest&) {}, [](QvcpRequest&, const std::exception&, json& extra, bool&) {
        extra = "just a text";
    });
    router.addCmd("c.fail", true, [](QvcpRequest&, json&) { throw std::runtime_error("fail"); });
    // Run on a worker as the job queue would.
    QvcpRequest* queued = nullptr;
    // The address is kept for the worker. It stays usable after the feed because routing only
    // hands the request to the empty queue callback and does not finish it.
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) {
        queued = &r;
        router.route(r);
    });
    lc.feed(packet("c.fail", "{}", 4));
    ASSERT_NE(queued, nullptr);
    // The thread is joined before the loop is used again, so the handler and the connection's loop
    // never run side by side here.
    std::thread worker([&] { QvcpRouter::execJobqueue(*queued); });
    worker.join();
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].taskId, 4u);
    // The string is dropped as a whole and only the two default members remain; it is reported in
    // the log instead of the answer.
    EXPECT_EQ(json::parse(got[0].data),
              (json{{"success", false}, {"detail", "Uncaught exception: fail (command: c.fail, taskId: 4)"}}));
    EXPECT_TRUE(log.contains("Unusable error details dropped"));
    lc.peerClose();
    // Destruction is the proof that the request was finished on the worker, as a pending request
    // would hold the connection back.
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(disconnects, 1);
}

TEST(QvcpHandlerRunner, SuccessFinishesTheRequestAndAnswersNothingByItself)
{
    LiveConnection lc;
    int disconnects = 0;
    lc.conn->setDisconnectCb([&](QvcpConnection&) { ++disconnects; });
    QvcpRouter router(nullptr, nullptr);
    router.addCmd("quiet", false, [](QvcpRequest&, json&) {});
    router.addCmd("after", false, [](QvcpRequest& r, json&) { r.answer(QvcpPacket(r, json::object(), ".status")); });
    lc.conn->setRequestCompleteCb([&](QvcpRequest& r) { router.route(r); });
    // Id 8 has no waiting task, so a failure would have been answered even without a hook. Silence
    // therefore shows success.
    lc.feed(concat({packet("quiet", "{}", 8), packet("after", "{}")}));
    auto got = lc.answers(1);
    ASSERT_EQ(got.size(), 1u);
    // Answers keep their order, so the marker arriving first means the quiet command sent nothing.
    EXPECT_EQ(got[0].cmd, "after.status");
    lc.peerClose();
    EXPECT_TRUE(qvtest::runUntil(lc.loop, [&] { return lc.destroyed.load(); }));
    EXPECT_EQ(disconnects, 1);
}

} // namespace qvcphandlerrunner_test
