// Crash reports against a Python HTTP(S) peer: the marker file, the report
// document, the queue that sends one report after another, failures, forks
// of the supervisor while a report is in flight, and the child manager's
// reports of crashed and failing children (through a helper supervisor).

#include "httpclient/Peers.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/CrashReport.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include <sys/stat.h>
#include <sys/wait.h>

using httptest::CurlLoopTest;
using httptest::PlainPeer;
using httptest::TlsPeer;

namespace {

// Decodes the body as the peer recorded it, so that tests can compare the exact bytes sent. The
// record must have a body_b64 key, because operator[] on a const json object does not add a
// missing one.
std::string bodyOf(const nlohmann::json& request)
{
    std::vector<unsigned char> bytes;
    Base64::decode(request["body_b64"].get<std::string>(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Counts finished reports by their outcome lines: success, an HTTP error answer, or a failed
// transfer. Each line adds 0 or 1. "Failed to start crash report submission" is not among them, so
// a report that never starts is not counted here.
size_t answered(const qvtest::CaptureLog& log)
{
    size_t n = 0;
    for (const auto& l : log.lines())
        n += l.text == "Crash report successfully submitted." ||
             StringUtil::startsWith(l.text, "Failed to submit crash report") ||
             StringUtil::startsWith(l.text, "Curl error while submitting crash report");
    return n;
}

} // namespace

// Ties each test to the sender's program-wide state. Reports sent through submit() are counted,
// and TearDown() runs the loop until as many outcome lines have been logged, so the log texts
// matched by answered() are part of the fixture's contract.
class CrashReportTest : public CurlLoopTest {
protected:
    void SetUp() override
    {
        CurlLoopTest::SetUp();
        // Only the path is formed here; the file must not exist yet, as its absence means that
        // reporting starts switched off.
        marker = dir.file("send-crash-reports");
    }
    void TearDown() override
    {
        // No report may still run into the next test's loop.
        EXPECT_TRUE(runUntil([&] { return answered(log) >= submitted; })) << "reports still in flight";
        // An empty URL leaves reporting disabled for whatever runs next. It has to come before the
        // base class tears down what the sender runs on.
        CrashReport::init("", nullptr, "");
        CurlLoopTest::TearDown();
    }

    void enable(const std::string& url, const nlohmann::json& additional = nullptr)
    {
        // init() comes first because setEnabled() creates the marker at the path given to init().
        CrashReport::init(url, additional, marker);
        CrashReport::setEnabled(true);
    }
    // For reports that will end in an outcome line. One that is dropped, sent synchronously or
    // unable to start must go to CrashReport directly, or TearDown() would wait for an answer that
    // is not owed.
    void submit(nlohmann::json report)
    {
        ++submitted;
        CrashReport::submit(std::move(report));
    }
    // n is the total since the test began, not the number of new answers: after four reports, the
    // fifth is awaited with 5.
    bool waitAnswered(size_t n) { return runUntil([&] { return answered(log) >= n; }); }
    // A request is listed as soon as the peer has received it, even while its answer is held back.
    // Peers started in the same directory share the file, so counts run across them.
    std::vector<nlohmann::json> requests() { return httptest::readJsonLines(dir.file("requests.jsonl")); }

    std::string marker;
    qvtest::CaptureLog log;
    size_t submitted = 0;
};

TEST_F(CrashReportTest, MarkerFileSwitchesReportingOnAndOff)
{
    CrashReport::init("", nullptr, "");
    EXPECT_FALSE(CrashReport::isEnabled());
    // Without a URL there is nowhere to send to, so switching on has no effect and leaves no file
    // behind.
    CrashReport::setEnabled(true);
    EXPECT_FALSE(CrashReport::isEnabled());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    CrashReport::init("https://example.invalid/api/v1/backtrace", nullptr, marker);
    EXPECT_FALSE(CrashReport::isEnabled());
    CrashReport::setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(marker));
    CrashReport::setEnabled(true);
    EXPECT_TRUE(CrashReport::isEnabled());
    struct stat st {};
    ASSERT_EQ(stat(marker.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the check
    // covers those as well as the owner-only permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second switch-on leaves the existing file alone.
    tlstest::writeFile(marker, "kept");
    CrashReport::setEnabled(true);
    EXPECT_EQ(tlstest::readFile(marker), "kept");
    CrashReport::setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // The marker's parent directories are not created, so opening it fails with ENOENT, whose text
    // ends the message.
    CrashReport::init("https://example.invalid/", nullptr, dir.file("missing/dir/marker"));
    try {
        CrashReport::setEnabled(true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create crash report enabled file: No such file or directory");
    }
}

TEST_F(CrashReportTest, ReportsWhileSwitchedOffAreDropped)
{
    PlainPeer peer(dir);
    CrashReport::init(peer.url("/collect/200"), nullptr, marker);
    // Dropped means not kept for later either: once reporting is on, the peer sees just the second
    // report.
    CrashReport::submit({{"type", "signal"}, {"process", "dropped"}});
    EXPECT_FALSE(log.contains("Submitting crash report!"));

    CrashReport::setEnabled(true);
    submit({{"type", "signal"}, {"process", "sent"}});
    ASSERT_TRUE(waitAnswered(1));
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(bodyOf(got[0]))["process"], "sent");
    EXPECT_TRUE(log.has("Crash report successfully submitted."));
    EXPECT_TRUE(log.has("Submitting crash report!"));
}

TEST_F(CrashReportTest, ReportDocumentAndRequest)
{
    PlainPeer peer(dir);
    const nlohmann::json additional = {{"program", {{"version", "1.2"}}}, {"arch", "x86_64"}};
    enable(peer.url("/api/v1/backtrace/collect"), additional);
    nlohmann::json report = {{"type", "signal"},
                             {"signal", 11},
                             {"stacktrace", {{{"addr", "0x1234    "}, {"module", "/lib/x.so"}}}},
                             {"process", "panel"}};
    submit(report);
    // A null report still carries the version facts.
    submit(nullptr);
    ASSERT_TRUE(waitAnswered(2));

    auto got = requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["method"], "POST");
    EXPECT_EQ(httptest::requestHeader(got[0], "Content-Type"), "application/json");
    // The document is the report itself with one key added, not a wrapper around it; the trailing
    // blanks in addr must survive too.
    nlohmann::json expected = report;
    expected["additional"] = additional;
    // Compact, keys in sorted order.
    EXPECT_EQ(bodyOf(got[0]), expected.dump());
    EXPECT_EQ(bodyOf(got[0]).find('\n'), std::string::npos);
    // The null report turns into an object whose single key is "additional".
    EXPECT_EQ(bodyOf(got[1]), nlohmann::json({{"additional", additional}}).dump());
}

TEST_F(CrashReportTest, WithoutAdditionalFactsNoKeyIsAdded)
{
    PlainPeer peer(dir);
    enable(peer.url("/collect/200"));
    submit({{"type", "exception"}, {"name", "std::runtime_error"}});
    ASSERT_TRUE(waitAnswered(1));
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bodyOf(got[0]), R"({"name":"std::runtime_error","type":"exception"})");
}

TEST_F(CrashReportTest, QueuedReportsLeaveOneAfterAnotherInOrder)
{
    PlainPeer peer(dir);
    enable(peer.url("/hold/first"));
    submit({{"n", 1}});
    // Waits until the peer holds report 1, so the following reports are certain to be queued
    // behind one in flight.
    ASSERT_TRUE(runUntil([&] { return requests().size() == 1; }));
    // Changing the URL must not disturb the running transfer; the reports submitted after this go
    // to the new address.
    CrashReport::init(peer.url("/hold/second"), nullptr, marker);
    submit({{"n", 2}});
    submit({{"n", 3}});
    submit({{"n", 4}});

    peer.server.command("release first");
    ASSERT_TRUE(runUntil([&] { return requests().size() == 2; }));
    // Report 2 is held now; one at a time means 3 and 4 wait for it.
    qvtest::runFor(loop, 0.3);
    EXPECT_EQ(requests().size(), 2u);

    // One release is enough for reports 2, 3 and 4, which share this path; report 5 below passes
    // as well.
    peer.server.command("release second");
    ASSERT_TRUE(waitAnswered(4));
    auto got = requests();
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(nlohmann::json::parse(bodyOf(got[i]))["n"], i + 1);
    EXPECT_EQ(log.count("Crash report successfully submitted."), 4u);

    // Idle again: the next report starts a send of its own.
    submit({{"n", 5}});
    ASSERT_TRUE(waitAnswered(5));
    EXPECT_EQ(requests().size(), 5u);
}

TEST_F(CrashReportTest, ServerAnswers)
{
    PlainPeer peer(dir);
    enable(peer.url("/collect/500"));
    submit({{"n", 1}});
    // The second report shows that an HTTP error ends only its own report, not the queue.
    submit({{"n", 2}});
    ASSERT_TRUE(waitAnswered(2));
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(log.count("Failed to submit crash report got 500: Internal Server Error"), 2u);
    bool bodyLogged = false;
    for (const auto& l : log.lines())
        bodyLogged |= l.level == Log::DEBUG && l.text == "Bod: collected body";
    EXPECT_TRUE(bodyLogged);
    for (const auto& l : log.lines()) {
        if (StringUtil::startsWith(l.text, "Failed to submit crash report got ")) {
            EXPECT_EQ(l.level, Log::ERR);
        }
    }

    // Success is not limited to 200: 204, which has no body, counts too. Both earlier reports
    // failed, so the success line can only come from this one.
    CrashReport::init(peer.url("/collect/204"), nullptr, marker);
    submit({{"n", 3}});
    ASSERT_TRUE(waitAnswered(3));
    EXPECT_TRUE(log.has("Crash report successfully submitted."));
    for (const auto& l : log.lines()) {
        if (l.text == "Crash report successfully submitted.") {
            EXPECT_EQ(l.level, Log::INFO);
        } else if (l.text == "Submitting crash report!") {
            EXPECT_EQ(l.level, Log::DEBUG);
        }
    }
}

TEST_F(CrashReportTest, TransferFailuresAreLoggedAndTheQueueGoesOn)
{
    PlainPeer peer(dir);
    // The port is read while the peer runs; once it has stopped, connecting there is refused.
    const int closed = peer.server.port();
    peer.server.stop();
    enable("http://127.0.0.1:" + std::to_string(closed) + "/api/v1/backtrace");
    submit({{"n", 1}});
    submit({{"n", 2}});
    ASSERT_TRUE(waitAnswered(2));
    size_t errors = 0;
    for (const auto& l : log.lines())
        errors += l.level == Log::ERR && StringUtil::startsWith(l.text, "Curl error while submitting crash report: ");
    EXPECT_EQ(errors, 2u);

    PlainPeer again(dir);
    CrashReport::init(again.url("/collect/200"), nullptr, marker);
    submit({{"n", 3}});
    ASSERT_TRUE(waitAnswered(3));
    // Just report 3 reached a peer; the two failed ones are not sent again later.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(CrashReportTest, ServerCertificateIsVerified)
{
    TlsPeer peer(dir);
    enable(peer.url("/collect/200"));
    submit({{"n", 1}});
    // A refused certificate ends as a failed transfer, so it still counts as answered.
    ASSERT_TRUE(waitAnswered(1));
    EXPECT_TRUE(log.contains("Curl error while submitting crash report: ")) << "certificate of a test CA accepted";
    EXPECT_FALSE(log.has("Crash report successfully submitted."));
}

TEST_F(CrashReportTest, ReportThatCannotStartDoesNotBlockTheQueue)
{
    PlainPeer peer(dir);
    enable(peer.url("/collect/200"));
    // No loop binding: the send cannot even start.
    cURLpp::cleanup();
    cURLpp::init(nullptr, 3);
    // Bypasses the counting submit(), since this report yields no outcome line.
    CrashReport::submit({{"n", 1}});
    EXPECT_TRUE(log.contains("Failed to start crash report submission: "));

    cURLpp::init(&loop, 3);
    submit({{"n", 2}});
    ASSERT_TRUE(waitAnswered(1));
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    // The report that could not start is given up, not retried once the loop is bound again.
    EXPECT_EQ(nlohmann::json::parse(bodyOf(got[0]))["n"], 2);
}

TEST_F(CrashReportTest, ReportInFlightSurvivesTheSupervisorsFork)
{
    PlainPeer peer(dir);
    enable(peer.url("/hold/fork"));
    submit({{"from", "supervisor"}});
    ASSERT_TRUE(runUntil([&] { return requests().size() == 1; }));

    // The child manager's order around a fork.
    cURLpp::cleanup();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Runs in both processes, so parent and child each set up transfers of their own after the
    // fork.
    cURLpp::init(&loop, 3);
    if (pid == 0) {
        // The child must tell the loop about the fork before it uses it for anything.
        loop.hasForked();
        // The child's own reports: queued on its loop, and sent at once.
        CrashReport::init(peer.url("/collect/200"), nullptr, marker);
        // A capture of its own, so that lines inherited from the parent's log cannot count as the
        // child's answers.
        qvtest::CaptureLog childLog;
        CrashReport::submit({{"from", "child"}});
        bool ok = qvtest::runUntil(loop, [&] { return answered(childLog) >= 1; }, 20.0);
        CrashReport::submitSync({{"from", "child-sync"}});
        // Two successes are needed, one for the queued report and one for the synchronous one. The
        // queued one also proves that the parent's unfinished report does not block the child's
        // queue.
        ok = ok && childLog.count("Crash report successfully submitted.") == 2;
        // Leaves without running destructors or the fixture's TearDown(); otherwise the child
        // would go on as a second test runner and tear down what the parent still uses.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Released only after the child has ended, so the supervisor's report is in flight for the
    // child's whole life.
    peer.server.command("release fork");
    ASSERT_TRUE(waitAnswered(1));
    EXPECT_TRUE(log.has("Crash report successfully submitted."));
    // The sender is idle again, not stuck.
    submit({{"from", "supervisor-later"}});
    ASSERT_TRUE(waitAnswered(2));

    std::vector<std::string> from;
    for (const auto& r : requests())
        from.push_back(nlohmann::json::parse(bodyOf(r))["from"]);
    std::sort(from.begin(), from.end());
    // Sorted, so arrival order does not matter, but the number does: a second "supervisor" would
    // mean that the fork had sent the report twice.
    EXPECT_EQ(from, (std::vector<std::string>{"child", "child-sync", "supervisor", "supervisor-later"}));
}

TEST_F(CrashReportTest, SynchronousReport)
{
    PlainPeer peer(dir);
    CrashReport::init(peer.url("/collect/200"), nlohmann::json{{"v", 1}}, marker);
    // Not enabled yet, so the synchronous path must respect the switch just as the queued one
    // does.
    CrashReport::submitSync({{"n", 1}});
    EXPECT_TRUE(requests().empty());

    CrashReport::setEnabled(true);
    CrashReport::submitSync({{"n", 2}});
    // The request is read without running the loop, as submitSync() returns only when the transfer
    // has ended.
    auto got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bodyOf(got[0]), R"({"additional":{"v":1},"n":2})");
    EXPECT_TRUE(log.has("Crash report successfully submitted."));

    const int closed = peer.server.port();
    peer.server.stop();
    CrashReport::init("http://127.0.0.1:" + std::to_string(closed) + "/", nullptr, marker);
    CrashReport::submitSync({{"n", 3}});
    EXPECT_TRUE(log.contains("Curl error while submitting crash report: "));
}

TEST_F(CrashReportTest, SynchronousReportToAServiceThatDoesNotAnswerEndsSoon)
{
    PlainPeer peer(dir);
    enable(peer.url("/hold/never"));
    const auto start = std::chrono::steady_clock::now();
    CrashReport::submitSync({{"n", 1}});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(log.contains("Curl error while submitting crash report: "));
    // A failing child sends this on its way out; its respawn waits for it.
    EXPECT_LT(took, std::chrono::seconds(CrashReport::kSyncTimeoutSeconds + 2));
    peer.server.command("release never");
}

// ---------------------------------------------------------------- through the child manager

namespace {

struct HelperRun {
    int status = -1;
    std::string out;
};

// Runs the helper supervisor as a separate program, whose arguments are positional. The output is
// kept because failed checks print it.
HelperRun runHelper(const std::string& mode, const std::string& dir, const std::string& url,
                    const std::string& marker)
{
    tlstest::RunResult r = tlstest::run({QV_CRASH_HELPER, mode, dir, url, marker});
    return {r.status, r.out};
}

} // namespace

TEST(CrashReportChildManager, CrashedChildIsReportedAlthoughTheRespawnForksMidReport)
{
    qvtest::TempDir dir;
    PlainPeer peer(dir);
    const std::string marker = dir.file("marker");
    // The marker is written before the helper starts; this process does not switch reporting on
    // itself.
    tlstest::writeFile(marker, "");
    HelperRun run = runHelper("signal", dir.path(), peer.url("/hold/held"), marker);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("log 6 Crash report successfully submitted."), std::string::npos) << run.out;

    std::vector<nlohmann::json> reports;
    for (const auto& r : httptest::readJsonLines(dir.file("requests.jsonl")))
        if (r["method"] == "POST")
            reports.push_back(nlohmann::json::parse(bodyOf(r)));
    // Exactly one: the fork for the respawn must neither lose the report nor send it again.
    ASSERT_EQ(reports.size(), 1u) << run.out;
    EXPECT_EQ(reports[0]["type"], "signal");
    EXPECT_EQ(reports[0]["signal"], SIGSEGV);
    EXPECT_EQ(reports[0]["process"], "worker");
    // Frames depend on the build and the machine, so only their presence is checked.
    EXPECT_FALSE(reports[0]["stacktrace"].empty());
    EXPECT_EQ(reports[0]["additional"], nlohmann::json({{"program", "crash_helper"}}));
}

TEST(CrashReportChildManager, FailingChildReportsBeforeItExits)
{
    qvtest::TempDir dir;
    PlainPeer peer(dir);
    const std::string marker = dir.file("marker");
    tlstest::writeFile(marker, "");
    HelperRun run = runHelper("exception", dir.path(), peer.url("/collect/200"), marker);
    EXPECT_EQ(run.status, 0) << run.out;

    auto requests = httptest::readJsonLines(dir.file("requests.jsonl"));
    ASSERT_EQ(requests.size(), 1u) << run.out;
    auto report = nlohmann::json::parse(bodyOf(requests[0]));
    EXPECT_EQ(report["type"], "exception");
    EXPECT_EQ(report["process"], "worker");
    // A substring, because the name may be mangled: "St13runtime_error" matches as well as
    // "std::runtime_error".
    EXPECT_NE(report["name"].get<std::string>().find("runtime_error"), std::string::npos) << report.dump();
    EXPECT_EQ(report["additional"], nlohmann::json({{"program", "crash_helper"}}));
}
