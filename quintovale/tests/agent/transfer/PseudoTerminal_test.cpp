// The agent's pseudo terminal with real programs on it, watched on a real
// event loop.

#include "ProcessTestSupport.h"
#include "TestSupport.h"

#include "agent/transfer/PseudoTerminal.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using proctest::runUntil;

// Runs a shell or small scripts on a PseudoTerminal and checks what they print and how they end.
// The callbacks set by watch() gather output in screen and the child's end in ended, how and code
// while the loop runs, so tests wait through runUntil or shows() instead of reading directly. Each
// terminal is a local of its test and is destroyed before the loop and the fields its callbacks
// write to.
class PseudoTerminalTest : public ::testing::Test {
protected:
    // Collects everything the terminal shows, and how its child ended.
    void watch(PseudoTerminal& t)
    {
        t.setReadCallback([this](PseudoTerminal& p) {
            char buf[4096];
            long n;
            while ((n = p.read(buf, sizeof(buf))) > 0)
                screen.append(buf, static_cast<size_t>(n));
        });
        t.setTermCallback([this](PseudoTerminal&, PseudoTerminal::exitType type, int value) {
            ended = true;
            how = type;
            code = value;
        });
    }
    bool shows(const std::string& text, size_t from = 0)
    {
        // A caller passes the earlier screen.size() as from so that older output cannot satisfy
        // the wait.
        return runUntil(loop, [&] { return screen.find(text, from) != std::string::npos; });
    }
    std::string script(const std::string& body)
    {
        // A new number per call keeps a second script from overwriting one that is still running.
        std::string path = dir.path() + "/script" + std::to_string(++scripts);
        // The temporary stream closes at the end of this statement; Linux refuses to execute a
        // file still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    EventLoop loop;
    testsupport::TempDir dir{"pty"};
    std::string screen;
    bool ended = false;
    // Starts as a valid result, so it means something only once ended is true.
    PseudoTerminal::exitType how = PseudoTerminal::ExitNormal;
    int code = -1;
    int scripts = 0;
};

} // namespace

TEST_F(PseudoTerminalTest, AShellRunsCommandsSeesItsWindowAndReportsItsExit)
{
    PseudoTerminal t(loop, false, "web1", "web1", "192.0.2.1");
    watch(t);
    t.execl("/bin/sh", "sh");
    ASSERT_TRUE(t.isRunning());
    // The terminal may echo the typed line, but that holds hi$((1+1)); only the shell's own
    // evaluation prints hi2.
    ASSERT_EQ(t.write("echo hi$((1+1))\n"), 16);
    ASSERT_TRUE(shows("hi2")) << screen;

    t.resize(120, 40);
    size_t from = screen.size();
    t.write("stty size\n");
    // stty prints rows before columns, so resize(120, 40) reads back as 40 120.
    EXPECT_TRUE(shows("40 120", from)) << screen;

    t.write("exit 5\n");
    ASSERT_TRUE(runUntil(loop, [&] { return ended; }));
    EXPECT_EQ(how, PseudoTerminal::ExitNormal);
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(t.isRunning());
    EXPECT_THROW(t.unprotectedWrite("x"), std::runtime_error);
}

TEST_F(PseudoTerminalTest, ASignalledChildIsReportedWithItsSignal)
{
    PseudoTerminal t(loop, false, "");
    watch(t);
    // With exec, sleep takes over the shell's pid, so the signal ends the very process the
    // terminal started and leaves no sleep behind.
    t.execl(script("echo up; exec sleep 600\n").c_str(), "s");
    ASSERT_TRUE(shows("up"));
    t.kill(SIGKILL);
    ASSERT_TRUE(runUntil(loop, [&] { return ended; }));
    EXPECT_EQ(how, PseudoTerminal::ExitBySignal);
    EXPECT_EQ(code, SIGKILL);
}

TEST_F(PseudoTerminalTest, ReadOnlyDropsTypingButShowsOutput)
{
    PseudoTerminal t(loop, true, "web1", "web1", "");
    watch(t);
    t.execl(script("echo ready; read x; echo \"got [$x]\"\n").c_str(), "s");
    ASSERT_TRUE(shows("ready"));
    // A dropped write still reports its full length, 6 bytes here.
    EXPECT_EQ(t.write("typed\n"), 6);
    // What only an unprotected write carries reaches the program; the
    // dropped line would have come first.
    t.unprotectedWrite("forced\n");
    ASSERT_TRUE(shows("got [")) << screen;
    EXPECT_NE(screen.find("got [forced]"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("typed"), std::string::npos) << screen;
}

TEST_F(PseudoTerminalTest, TheChildGetsOnlyItsEnvironmentAndNoOtherDescriptor)
{
    // A descriptor the agent holds open without close-on-exec.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are the child's own standard streams and would rightly appear in its list.
    ASSERT_GE(leaked, 3);
    PseudoTerminal t(loop, false, "web1", "web1", "198.51.100.9");
    watch(t);
    // Sorting puts QV_RHOST directly before QV_USER, and $$ lists the shell's descriptors, not
    // those of ls.
    t.execl(script("env | sort; echo fds; ls /proc/$$/fd; echo end\n").c_str(), "s");
    ASSERT_TRUE(shows("end\r\n")) << screen;
    ::close(leaked);
    EXPECT_NE(screen.find("QV_RHOST=198.51.100.9\r\nQV_USER=web1\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("TERM=xterm-256color"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("PATH="), std::string::npos) << "the agent's environment leaked:\n" << screen;
    // The shell's own script descriptor (10 for dash) may be open; the
    // agent's may not.
    size_t fds = screen.find("fds\r\n");
    // Skips the 5 characters of the fds line: found at 100, with end at 125, the list is the 20
    // characters from 105.
    std::string list = screen.substr(fds + 5, screen.find("end\r\n") - fds - 5);
    EXPECT_EQ(list.find(std::to_string(leaked) + "\r\n"), std::string::npos) << list;
}

TEST_F(PseudoTerminalTest, StartingWhileAChildRunsStartsNothing)
{
    PseudoTerminal t(loop, false, "");
    watch(t);
    t.execl(script("echo first; exec sleep 600\n").c_str(), "s");
    ASSERT_TRUE(shows("first"));
    const int pid = t.getPid();
    t.execl(script("echo second\n").c_str(), "s");
    EXPECT_EQ(t.getPid(), pid);
    t.write("\n");
    t.kill(SIGTERM);
    ASSERT_TRUE(runUntil(loop, [&] { return ended; }));
    EXPECT_EQ(screen.find("second"), std::string::npos) << screen;
}

TEST_F(PseudoTerminalTest, DestroyingTheTerminalHangsUpOnItsChild)
{
    const std::string mark = dir.path() + "/hup";
    int pid = -1;
    {
        PseudoTerminal t(loop, false, "");
        watch(t);
        // The trap reports through a file because the screen is gone with the terminal. The sleeps
        // are short because sh runs a trap only after its foreground command returns.
        t.execl(script("trap 'echo hup > " + mark + "; exit 0' HUP; echo armed; while :; do sleep 1; done\n").c_str(),
            "s");
        // Printed after the trap is set; an earlier hangup would kill the shell without leaving
        // the mark.
        ASSERT_TRUE(shows("armed"));
        pid = t.getPid();
    }
    EXPECT_TRUE(runUntil(loop, [&] { return std::ifstream(mark).good(); }));
    // Reaped by whoever waits for it: here the test.
    int status = 0;
    ::waitpid(pid, &status, 0);
}
