// A command run in a web space, from the agent's transfer client to the
// waiting browser: the real qvterm becomes a user made for the test, and
// the output streams through the panel's transfer socket as the answer.

#include "TransferRig.h"
#include "TestUser.h"

#include "agent/transfer/WebspaceExecTransferClient.h"

#include "libtessel/Util/Configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>

namespace webspaceexec_test {

namespace {

using namespace transfertest;

const char* const kGet = "GET /exec HTTP/1.1\r\nHost: t\r\n\r\n";

class WebspaceExec : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "qvterm switches users as root";
        const std::string conf = dir.path() + "/quintovale.conf";
        std::ofstream(conf) << "libexec_path = " << QVTERM_DIR << "\nbase_path = " << dir.path() << "\n";
        ASSERT_TRUE(Configuration::load(conf, {{"libexec_path", "/usr/lib/quintovale", 1, false}, {"base_path", "", 1, false}},
            false));
        ::chmod(dir.path().c_str(), 0755);
        user = std::make_unique<TestUser>("qvx");
        site = dir.path() + "/site";
        ASSERT_EQ(::mkdir(site.c_str(), 0750), 0);
        ASSERT_EQ(::chown(site.c_str(), user->uid, user->gid), 0);
    }

    // Parks a browser's request and runs the command for it.
    Parked run(Rig& rig, Browser& browser, const std::vector<std::string>& args, const std::string& login)
    {
        rig.parkRequests(QvcpHttpStorage::Download);
        EXPECT_TRUE(browser.send(kGet));
        Parked p;
        EXPECT_TRUE(rig.waitParked(1, &p));
        rig.onLoop([&] {
            WebspaceExecTransferClient::exec("QV.webspace.exec", p.id, p.random, "/bin/sh", args, site, login,
                "192.0.2.5", "admin");
            return 0;
        });
        return p;
    }

    testsupport::TempDir dir{"wsexec"};
    std::unique_ptr<TestUser> user;
    std::string site;
};

} // namespace

TEST_F(WebspaceExec, OutputStreamsAsTheUserInTheDirectory)
{
    Rig rig;
    Browser browser(rig.http.port);
    run(rig, browser, {"-c", "id -un; pwd; echo \"$QV_RUSER@$QV_RHOST\"; echo to-stderr >&2"}, user->name);
    auto a = browser.answer();
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.headers["content-type"], "text/plain") << a.head;
    EXPECT_EQ(a.headers["transfer-encoding"], "chunked") << a.head;
    // Both streams in one text, each in its order; which pipe is read first
    // is the system's choice.
    std::string body = a.body;
    size_t err = body.find("to-stderr\n");
    ASSERT_NE(err, std::string::npos) << body;
    body.erase(err, 10);
    EXPECT_EQ(body, user->name + "\n" + site + "\nadmin@192.0.2.5\n");
}

TEST_F(WebspaceExec, AFailingCommandStillDeliversWhatItWrote)
{
    Rig rig;
    Browser browser(rig.http.port);
    run(rig, browser, {"-c", "echo partial; exit 3"}, user->name);
    auto a = browser.answer();
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, "partial\n");
}

TEST_F(WebspaceExec, AUserQvtermRefusesShowsItsReason)
{
    Rig rig;
    Browser browser(rig.http.port);
    run(rig, browser, {"-c", "echo never"}, "no-such-qv-user");
    auto a = browser.answer();
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body, "qvterm: unknown user 'no-such-qv-user'\n");
}

// The browser goes away while the command still writes: the panel closes
// the stream and the agent kills the command.
TEST_F(WebspaceExec, ABrowserThatLeavesStopsTheCommand)
{
    Rig rig;
    Browser browser(rig.http.port);
    const std::string pidFile = site + "/pid";
    run(rig, browser, {"-c", "echo $$ > " + pidFile + "; exec yes"}, user->name);
    int pid = 0;
    ASSERT_TRUE(waitFor([&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(in >> pid) && pid > 0;
    }));
    // Some output has come: the stream runs.
    char buf[4096];
    ASSERT_GT(::recv(browser.fd(), buf, sizeof buf, 0), 0);
    browser.close();
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }, 60)) << "the command still runs";
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
}

} // namespace webspaceexec_test
