// The agent program streams files to and from a panel over the TLS data
// port, or as the panel's own agent over Unix sockets: the real program,
// logged in to a panel peer (the panel's own transfer connection and parked
// requests, tests/peers/transfer_panel.cpp) whose HTTP side curl uses as a
// browser.

#include "ServiceFixture.h"

#include "MariaDbTestServer.h"
#include "TlsTestUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace transferagent_test {

using namespace servicetest;

namespace {

// VmHWM (peak resident memory) of a process, in KiB.
// The /proc files are read with readFile: a stream throws when the
// process ends while it reads, and processes of other tests end all the
// time.
long peakKiB(int pid)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The children of a process whose command line holds the text.
std::vector<int> childrenOf(int parent, const std::string& text)
{
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = s.rfind(')');
        if (close == std::string::npos)
            continue;
        int ppid = 0;
        char state;
        if (sscanf(s.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent)
            continue;
        std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmd.find(text) != std::string::npos)
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

bool portFree(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string sha256(const std::string& path)
{
    auto r = run({"sha256sum", path});
    return r.out.substr(0, 64);
}

class TransferAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The agent's calls are recorded, not carried out on this host.
        journalScripts(QV_LUA_SCRIPT);
        ca = std::make_unique<tlstest::Pki>(tmp, "ca");
        std::string panelCert = ca->issue("panel.example");
        std::string agentCert = ca->issue("web1");
        std::ofstream(tmp / "panel.pem") << readFile(panelCert + ".pem") << readFile(panelCert + ".key");
        std::ofstream(tmp / "agent.pem") << readFile(agentCert + ".pem") << readFile(agentCert + ".key");
        do {
            control = freePort();
        } while (!portFree(control + 1));

        // The web space: a directory of the unprivileged user.
        passwd* pw = getpwnam("nobody");
        ASSERT_TRUE(pw);
        web = tmp / "web";
        mkdir(web.c_str(), 0755);
        mkdir((web + "/tmp").c_str(), 0755);
        ASSERT_EQ(chown(web.c_str(), pw->pw_uid, pw->pw_gid), 0);
        ASSERT_EQ(chown((web + "/tmp").c_str(), pw->pw_uid, pw->pw_gid), 0);
        ::chmod(tmp.path().c_str(), 0755);

        peerOut = tmp / "panel.out";
        // Short: a socket's path has room for 107 bytes, fewer than a
        // test's directory may take.
        static int serial = 0;
        controlSocket = "/tmp/qvta-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".sock";
        peer = fork();
        if (peer == 0) {
            int fd = ::open(peerOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (local() && !panelReadsEndMarks())
                execl(TRANSFER_PANEL, TRANSFER_PANEL, "unix", controlSocket.c_str(), "--no-end-marks", nullptr);
            else if (local())
                execl(TRANSFER_PANEL, TRANSFER_PANEL, "unix", controlSocket.c_str(), nullptr);
            else
                execl(TRANSFER_PANEL, TRANSFER_PANEL, std::to_string(control).c_str(), (tmp / "panel.pem").c_str(),
                    ca->derPath().c_str(), nullptr);
            _exit(127);
        }
        ASSERT_TRUE(waitFor([&] { return readFile(peerOut).find("ready ") != std::string::npos; }))
            << readFile(peerOut);
        http = std::stoi(readFile(peerOut).substr(readFile(peerOut).find("ready ") + 6));
    }

    void TearDown() override
    {
        // The program's own panel process, stopped by the peer of the Unix
        // way, must be able to end with the program.
        const std::string out = readFile(peerOut);
        if (const size_t at = out.find("stopped "); at != std::string::npos)
            ::kill(std::stoi(out.substr(at + 8)), SIGCONT);
        ServiceTest::TearDown();
        if (peer > 0) {
            ::kill(peer, SIGTERM);
            waitpid(peer, nullptr, 0);
        }
        ::unlink(controlSocket.c_str());
        unsetenv("QV_LUA_PATH");
        unsetenv("QV_LUA_JOURNAL");
        unsetenv("LIBTESSEL_NORESTART");
    }

    // The panel's own agent's way instead of TLS: the control protocol on a
    // Unix socket, the transfers on the internal transfer socket.
    virtual bool local() const { return false; }
    // False: a panel from before end marks (local only).
    virtual bool panelReadsEndMarks() const { return true; }

    void start()
    {
        auto conf = writeConfig(local() ? "server = socket:" + controlSocket + "\nhost_id = localhost\n"
                                        : "server = 127.0.0.1:" + std::to_string(control)
                + "\nhost_id = web1\nqvcp_ssl_certificate = agent.pem\nqvcp_ssl_ca = " + ca->certPath() + "\n");
        auto r = qv({"-c", conf});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(waitFor([&] { return readFile(peerOut).find("agent") != std::string::npos; }, 60))
            << readFile(peerOut) << readFile(tmp / "quintovale.log");
        int sup = pidFromFile();
        ASSERT_TRUE(waitFor([&] { return childrenOf(sup, "client").size() == 1; }));
        agent = childrenOf(sup, "client")[0];
    }

    // The agent's log from the first line that holds text (its end
    // without one).
    std::string logAround(const std::string& text) const
    {
        const std::string log = readFile(tmp / "quintovale.log");
        const size_t at = log.find(text);
        if (at == std::string::npos)
            return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        return log.substr(at, 1500);
    }

    // For a request that got no answer: whether the panel peer's loop is
    // still running (one waiting on a lock for good sleeps in futex_wait
    // with its CPU time standing still), and the end of both sides' output.
    std::string whatHung() const
    {
        const std::string proc = "/proc/" + std::to_string(peer);
        const std::string stat = readFile(proc + "/stat");
        const size_t close = stat.rfind(')');
        char state = '?';
        auto cpu = [&](const std::string& text) {
            unsigned long utime = 0, stime = 0;
            const size_t at = text.rfind(')');
            if (at != std::string::npos)
                sscanf(text.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
            return static_cast<long>(utime + stime);
        };
        if (close != std::string::npos)
            sscanf(stat.c_str() + close + 2, "%c", &state);
        const long cpu1 = cpu(stat);
        ::usleep(500 * 1000);
        const long cpu2 = cpu(readFile(proc + "/stat"));
        const std::string out = readFile(peerOut);
        const std::string log = readFile(tmp / "quintovale.log");
        return "\npanel peer " + std::to_string(peer) + ": state " + state + " in " + readFile(proc + "/wchan")
            + ", CPU ticks over half a second: " + std::to_string(cpu2 - cpu1) + "\npanel peer's output (end):\n"
            + out.substr(out.size() > 1500 ? out.size() - 1500 : 0) + "\nagent's log (end):\n"
            + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }

    // A dump of 40,000 rows, its agent killed once a MiB has reached the
    // browser: the answer must end without its last chunk.
    void dumpCutOffIsNoWholeAnswer();

    // Uploads of sizes about the kernel's socket buffers, four rounds each,
    // each checked as it arrives. The first without an answer ends the
    // case with what hung: every later one would wait as long again.
    void uploadsArriveWhole()
    {
        const std::string body = tmp / "body.bin";
        for (long size : {1L, 100L * 1024, 512L * 1024, 1024L * 1024, 1536L * 1024, 3L * 1024 * 1024}) {
            ASSERT_EQ(run({"sh", "-c", "head -c " + std::to_string(size) + " /dev/urandom > " + body}).status, 0);
            for (int round = 0; round < 4; ++round) {
                const std::string name = "u" + std::to_string(size) + "-" + std::to_string(round) + ".bin";
                const std::string status = curl({"-T", body, url("/upload?path=" + name + "&tmp=" + web + "/tmp")});
                ASSERT_EQ(status, "201") << size << " round " << round << (status == "000" ? whatHung() : "");
                EXPECT_EQ(sha256(web + "/" + name), sha256(body)) << size << " round " << round;
            }
        }
    }

    std::string url(const std::string& what) const
    {
        return "http://127.0.0.1:" + std::to_string(http) + what + (what.find('?') == std::string::npos ? "?" : "&")
            + "user=nobody&base=" + web;
    }

    // The HTTP status curl got; the body goes to out.
    std::string curl(std::vector<std::string> args, const std::string& out = "/dev/null")
    {
        args.insert(args.begin(), {"curl", "-s", "-o", out, "-w", "%{http_code}", "--max-time", "120"});
        return run(args).out;
    }

    std::unique_ptr<tlstest::Pki> ca;
    std::string web;
    std::string peerOut;
    std::string controlSocket;
    pid_t peer = -1;
    int control = 0;
    int http = 0;
    int agent = 0;
};

// A database to dump and a login for it: one table whose rows are about a
// KiB each of hex digits that gzip halves but cannot fold away, so that a
// dump's size follows the row count, gzipped or not.
class DumpSource {
public:
    DumpSource()
    {
        mariadbtest::RawConnection root("", true);
        user = "qvta" + std::to_string(getpid());
        root.exec("DROP USER IF EXISTS '" + user + "'@'%'");
        root.exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'dumppw1'");
        root.exec("GRANT ALL ON `" + db.name + "`.* TO '" + user + "'@'%'");
        mariadbtest::RawConnection(db.name).exec("CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(1100))");
    }
    ~DumpSource()
    {
        if (!path_.empty())
            setenv("PATH", path_.c_str(), 1);
        mariadbtest::RawConnection root("", true);
        root.exec("DROP USER IF EXISTS '" + user + "'@'%'");
    }
    void rows(long n)
    {
        mariadbtest::RawConnection raw(db.name);
        raw.exec("DELETE FROM big");
        raw.exec("INSERT INTO big SELECT seq, CONCAT(SHA2(seq, 256), SHA2(seq + 1e7, 256), SHA2(seq + 2e7, 256), "
                 "SHA2(seq + 3e7, 256), SHA2(seq + 4e7, 256), SHA2(seq + 5e7, 256), SHA2(seq + 6e7, 256), "
                 "SHA2(seq + 7e7, 256), SHA2(seq + 8e7, 256), SHA2(seq + 9e7, 256), SHA2(seq + 1e8, 256), "
                 "SHA2(seq + 11e7, 256), SHA2(seq + 12e7, 256), SHA2(seq + 13e7, 256), SHA2(seq + 14e7, 256), "
                 "SHA2(seq + 15e7, 256)) FROM seq_1_to_"
            + std::to_string(n));
    }
    // The agent's mysqldump reaches the suite's server at its own port:
    // the same program, with the port after the option file (which has to
    // come first), found first on the agent's PATH.
    void reachable(const std::string& dir)
    {
        const std::string bin = dir + "/bin";
        ::mkdir(bin.c_str(), 0755);
        const std::string mysqldump = testsupport::run({"sh", "-c", "command -v mysqldump"}).out;
        std::ofstream(bin + "/mysqldump") << "#!/bin/sh\nfirst=\"$1\"\nshift\nexec "
                                          << mysqldump.substr(0, mysqldump.find('\n')) << " \"$first\" --port="
                                          << mariadbtest::server().port << " \"$@\"\n";
        ::chmod((bin + "/mysqldump").c_str(), 0755);
        path_ = getenv("PATH");
        setenv("PATH", (bin + ":" + path_).c_str(), 1);
    }
    // What a browser asks the panel peer for.
    std::string path(bool compress) const
    {
        const auto& s = mariadbtest::server();
        return "/dump?host=" + s.host + "&db=" + db.name + "&user=" + user
            + "&password=dumppw1&compress=" + (compress ? "1" : "0");
    }

    mariadbtest::TestDatabase db;
    std::string user;

private:
    std::string path_;
};

// mysqldump's last line, which a dump cut anywhere lacks.
bool endsWhole(const std::string& dump)
{
    const size_t at = dump.rfind("\n-- Dump completed on ");
    return at != std::string::npos && dump.size() - at < 48 && dump.back() == '\n';
}

// A browser in the background: curl with `options`, the body to `out` and
// the HTTP status to `status`.
pid_t browse(const std::string& address, const std::string& out, const std::string& status,
    std::vector<std::string> options)
{
    std::vector<std::string> argv{"curl", "-s"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", out, "-w", "%{http_code}", "--max-time", "120", address});
    const pid_t client = fork();
    if (client == 0) {
        int fd = ::open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execvp("curl", args.data());
        _exit(127);
    }
    return client;
}

void TransferAgent::dumpCutOffIsNoWholeAnswer()
{
    DumpSource source;
    source.rows(40000);
    source.reachable(tmp.path());
    start();
    const std::string part = tmp / "part.sql";
    const std::string partOut = tmp / "part.out";
    const pid_t client =
        browse("http://127.0.0.1:" + std::to_string(http) + source.path(false), part, partOut, {"--limit-rate", "2M"});
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(part.c_str(), &st) == 0 && st.st_size > 1024 * 1024;
    }));
    ::kill(agent, SIGKILL);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(client, &status, WNOHANG) == client; }, 60));
    // 18: the answer ended before its last chunk.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status << " " << readFile(partOut);
    EXPECT_FALSE(endsWhole(readFile(part)));
}

} // namespace

// 100 MB down and up again through the agent program and the panel's relay:
// equal digests, and neither side's memory grows with the file.
TEST_F(TransferAgent, HundredMegabytesDownAndUpWithBoundedMemory)
{
    start();
    const std::string big = web + "/big.bin";
    ASSERT_EQ(run({"dd", "if=/dev/urandom", "of=" + big, "bs=1M", "count=100", "status=none"}).status, 0);
    ::chown(big.c_str(), getpwnam("nobody")->pw_uid, getpwnam("nobody")->pw_gid);
    const long agentBefore = peakKiB(agent);
    const long panelBefore = peakKiB(peer);

    const std::string down = tmp / "down.bin";
    EXPECT_EQ(curl({url("/download?path=big.bin")}, down), "200") << readFile(tmp / "quintovale.log");
    EXPECT_EQ(sha256(down), sha256(big));

    EXPECT_EQ(curl({"-T", down, url("/upload?path=sub/../up.bin&tmp=" + web + "/tmp")}), "400");
    EXPECT_EQ(curl({"-T", down, url("/upload?path=up.bin&tmp=" + web + "/tmp")}), "201");
    EXPECT_EQ(sha256(web + "/up.bin"), sha256(big));
    struct stat st {};
    ASSERT_EQ(::stat((web + "/up.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid) << "written as the web space's user";
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Both sides hold at most a few MiB of the stream at a time.
    const long agentGrowth = peakKiB(agent) - agentBefore;
    const long panelGrowth = peakKiB(peer) - panelBefore;
    RecordProperty("agent_peak_growth_kib", std::to_string(agentGrowth));
    RecordProperty("panel_peak_growth_kib", std::to_string(panelGrowth));
    if (servicetest::kMemoryBoundsHold) {
        EXPECT_LT(agentGrowth, 24 * 1024) << "agent peak " << peakKiB(agent) << " KiB";
        EXPECT_LT(panelGrowth, 24 * 1024) << "panel peak " << peakKiB(peer) << " KiB";
    }

    // A file outside the base path is not served.
    EXPECT_EQ(curl({url("/download?path=../quintovale.conf")}), "400");
}

// Files that the agent has read and written out before it has read what
// the panel sent it after the TLS handshake: each arrives whole, every time
// (an agent that closed with those bytes unread made its kernel reset the
// stream, and the panel lost whatever it had not read yet).
TEST_F(TransferAgent, FilesWrittenOutBeforeThePanelsFirstBytesAreReadArriveWhole)
{
    start();
    const passwd* pw = getpwnam("nobody");
    for (long size : {1L, 100L * 1024, 512L * 1024, 768L * 1024, 1024L * 1024, 1536L * 1024, 3L * 1024 * 1024}) {
        const std::string name = "f" + std::to_string(size) + ".bin";
        ASSERT_EQ(run({"sh", "-c", "head -c " + std::to_string(size) + " /dev/urandom > " + web + "/" + name}).status,
            0);
        ::chown((web + "/" + name).c_str(), pw->pw_uid, pw->pw_gid);
        const std::string down = tmp / "down.bin";
        for (int round = 0; round < 4; ++round) {
            ::unlink(down.c_str());
            EXPECT_EQ(curl({url("/download?path=" + name)}, down), "200") << size;
            struct stat st {};
            EXPECT_EQ(::stat(down.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, size) << "round " << round;
            EXPECT_EQ(sha256(down), sha256(web + "/" + name)) << size << " round " << round;
        }
    }
    EXPECT_EQ(readFile(peerOut).find("answer QV.files.download.status"), std::string::npos) << readFile(peerOut);
}

// Database dumps through the agent program and the TLS data port, of
// sizes about the kernel's socket buffers, plain and gzipped, four rounds
// each: every dump arrives whole, and the browser's answer ends as a whole
// chunked answer.
TEST_F(TransferAgent, DumpsAboutTheSocketBuffersSizesArriveWhole)
{
    DumpSource source;
    source.reachable(tmp.path());
    start();
    const std::string down = tmp / "dump.out";
    for (long rows : {1L, 300L, 600L, 1000L, 1500L, 3000L}) {
        source.rows(rows);
        for (bool compress : {false, true}) {
            for (int round = 0; round < 4; ++round) {
                ::unlink(down.c_str());
                auto r = run({"curl", "-s", "-o", down, "-w", "%{http_code}", "--max-time", "120",
                    "http://127.0.0.1:" + std::to_string(http) + source.path(compress)});
                const std::string what =
                    std::to_string(rows) + " rows" + (compress ? " gzipped" : "") + " round " + std::to_string(round);
                EXPECT_EQ(r.status, 0) << what << ": curl says the answer ended short";
                ASSERT_EQ(r.out, "200") << what << "\n" << logAround("Mysqldump");
                std::string dump = readFile(down);
                if (compress) {
                    auto z = run({"gzip", "-dc", down});
                    EXPECT_EQ(z.status, 0) << what << ": gzip's check";
                    dump = z.out;
                }
                EXPECT_TRUE(endsWhole(dump)) << what << ", " << dump.size() << " bytes, ending "
                                             << dump.substr(dump.size() > 80 ? dump.size() - 80 : 0);
            }
        }
    }
    EXPECT_EQ(readFile(peerOut).find("answer QV.db.dump.status"), std::string::npos) << readFile(peerOut);
}

// The agent killed in mid-dump: the browser's chunked answer ends without
// its last chunk, so curl (as any browser) reports the download as failed
// instead of keeping a dump cut short as a whole one.
TEST_F(TransferAgent, ADumpCutOffByTheAgentsDeathIsNoWholeAnswer)
{
    dumpCutOffIsNoWholeAnswer();
}

// Uploads of sizes about the kernel's socket buffers through the panel's
// relay and the TLS data port, four rounds each: the agent, which closes
// its stream as soon as the announced bytes are in, has every byte, and
// the browser is told so.
TEST_F(TransferAgent, UploadsAboutTheSocketBuffersSizesArriveWhole)
{
    start();
    uploadsArriveWhole();
}

// The agent killed in mid-transfer: the browser's download ends short at
// once; a request the agent never takes (it hangs) is answered 408 "Backend
// request timed out"; nothing hangs and the panel goes on serving.
TEST_F(TransferAgent, AgentKilledMidTransfer)
{
    start();
    const std::string big = web + "/big.bin";
    ASSERT_EQ(run({"dd", "if=/dev/zero", "of=" + big, "bs=1M", "count=64", "status=none"}).status, 0);
    const std::string part = tmp / "part.bin";
    const std::string partOut = tmp / "part.out";
    const pid_t client = browse(url("/download?path=big.bin"), part, partOut, {"--limit-rate", "2M"});
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(part.c_str(), &st) == 0 && st.st_size > 1024 * 1024;
    }));
    ::kill(agent, SIGKILL);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(client, &status, WNOHANG) == client; }, 60));
    // curl saw the answer end before its Content-Length: partial file (18).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 18) << status << " " << readFile(partOut);
    struct stat st {};
    ::stat(part.c_str(), &st);
    EXPECT_LT(st.st_size, 64 * 1024 * 1024);

    // The supervisor starts the agent again; this one hangs.
    auto logins = [&] {
        std::string out = readFile(peerOut);
        size_t n = 0;
        for (size_t at = out.find("agent\n"); at != std::string::npos; at = out.find("agent\n", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return logins() >= 2; }, 60)) << readFile(peerOut);
    int sup = pidFromFile();
    ASSERT_TRUE(waitFor([&] { return childrenOf(sup, "client").size() == 1; }));
    int hanging = childrenOf(sup, "client")[0];
    ::kill(hanging, SIGSTOP);
    const std::string answer = tmp / "answer.txt";
    EXPECT_EQ(curl({"--max-time", "90", url("/download?path=big.bin")}, answer), "408");
    EXPECT_NE(readFile(answer).find("Backend request timed out"), std::string::npos) << readFile(answer);
    ::kill(hanging, SIGCONT);
}

// A browser that leaves mid-download closes the transfer connection before
// the file is sent: the agent answers the download as failed instead of
// leaving the panel to its time-out; a download that went through whole
// gets no such answer.
TEST_F(TransferAgent, ADownloadCutShortIsAnsweredAsFailed)
{
    start();
    const std::string big = web + "/big.bin", small = web + "/small.bin";
    ASSERT_EQ(run({"dd", "if=/dev/zero", "of=" + big, "bs=1M", "count=64", "status=none"}).status, 0);
    ASSERT_EQ(run({"dd", "if=/dev/zero", "of=" + small, "bs=1k", "count=100", "status=none"}).status, 0);
    EXPECT_EQ(curl({url("/download?path=small.bin")}), "200");
    const std::string part = tmp / "part.bin";
    const pid_t client = browse(url("/download?path=big.bin"), part, "/dev/null", {"--limit-rate", "2M"});
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(part.c_str(), &st) == 0 && st.st_size > 1024 * 1024;
    }));
    ::kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_TRUE(waitFor([&] {
        return readFile(peerOut).find("answer QV.files.download.status Failed to write to socket") !=
               std::string::npos;
    })) << readFile(peerOut);
    const std::string out = readFile(peerOut);
    // One answer: the whole small file had none.
    EXPECT_EQ(out.find("answer QV.files.download.status"), out.rfind("answer QV.files.download.status")) << out;
}

// A log followed through the agent program: sending starts at the first
// whole line of the last offset bytes (the whole file for an offset beyond
// it), then what is appended follows; a link inside the web space is
// downloaded as its target.
TEST_F(TransferAgent, StreamsALogFromAnOffsetAndFollowsIt)
{
    start();
    const std::string log = web + "/access.log";
    std::ofstream(log) << "one\ntwo\nthree\n";
    ASSERT_EQ(::symlink("access.log", (web + "/current").c_str()), 0);
    const std::string linked = tmp / "linked.out";
    EXPECT_EQ(curl({url("/download?path=current")}, linked), "200");
    EXPECT_EQ(readFile(linked), "one\ntwo\nthree\n");

    struct Follower {
        pid_t pid = -1;
        std::string out;
    };
    auto follow = [&](const std::string& offset, const std::string& out) {
        Follower f;
        f.out = out;
        f.pid = fork();
        if (f.pid == 0) {
            execlp("curl", "curl", "-s", "-N", "-o", out.c_str(), "--max-time", "120",
                url("/stream?path=access.log&offset=" + offset).c_str(), nullptr);
            _exit(127);
        }
        return f;
    };
    // 8 bytes before the end lands inside "two": the stream starts at
    // "three"; 1000 bytes are more than the file holds; 0 is only what
    // comes.
    Follower tail = follow("8", tmp / "tail.out");
    Follower whole = follow("1000", tmp / "whole.out");
    ASSERT_TRUE(waitFor([&] { return readFile(tail.out) == "three\n"; })) << readFile(tail.out);
    ASSERT_TRUE(waitFor([&] { return readFile(whole.out) == "one\ntwo\nthree\n"; })) << readFile(whole.out);
    std::ofstream(log, std::ios::app) << "four\n";
    EXPECT_TRUE(waitFor([&] { return readFile(tail.out) == "three\nfour\n"; })) << readFile(tail.out);
    EXPECT_TRUE(waitFor([&] { return readFile(whole.out) == "one\ntwo\nthree\nfour\n"; })) << readFile(whole.out);
    // From 0 bytes before the end: only lines written after the stream
    // began (the writing goes on until one arrives; nothing outside shows
    // when the agent has opened the file).
    Follower fresh = follow("0", tmp / "fresh.out");
    EXPECT_TRUE(waitFor([&] {
        std::ofstream(log, std::ios::app) << "five\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !readFile(fresh.out).empty();
    }));
    const std::string got = readFile(fresh.out);
    EXPECT_EQ(got.rfind("five\n", 0), 0u) << got;
    EXPECT_EQ(got.find("four"), std::string::npos) << got;
    for (const Follower& f : {tail, whole, fresh}) {
        ::kill(f.pid, SIGTERM);
        waitpid(f.pid, nullptr, 0);
    }
}

// A followed log whose name is given to a link: the agent ends the stream,
// and over the TLS data port the browser's answer still ends whole, with
// nothing of the link's target in it.
TEST_F(TransferAgent, AFollowTheAgentEndsEndsWhole)
{
    start();
    const std::string log = web + "/access.log";
    std::ofstream(log) << "one\n";
    const std::string secret = tmp / "secret";
    std::ofstream(secret) << "SECRET\n";
    const std::string out = tmp / "follow.out";
    const std::string status = tmp / "follow.status";
    const pid_t client = browse(url("/stream?path=access.log&offset=100"), out, status, {"-N"});
    ASSERT_TRUE(waitFor([&] { return readFile(out) == "one\n"; })) << readFile(out);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), log.c_str()), 0);
    int st = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(client, &st, WNOHANG) == client; }, 60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << readFile(status);
    EXPECT_EQ(readFile(status), "200");
    EXPECT_EQ(readFile(out), "one\n");
}

// A followed log cut off by the agent's death, over the TLS data port: the
// follow announced that it ends in order, so the browser's answer ends
// before its last chunk instead of looking whole.
TEST_F(TransferAgent, AFollowCutOffByTheAgentsDeathIsNoWholeAnswer)
{
    start();
    const std::string log = web + "/access.log";
    std::ofstream(log) << "one\n";
    const std::string out = tmp / "follow.out";
    const std::string status = tmp / "follow.status";
    const pid_t client = browse(url("/stream?path=access.log&offset=100"), out, status, {"-N"});
    ASSERT_TRUE(waitFor([&] { return readFile(out) == "one\n"; })) << readFile(out);
    ::kill(agent, SIGKILL);
    int st = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(client, &st, WNOHANG) == client; }, 60));
    // 18: the answer ended before its last chunk.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 18) << st << " " << readFile(status);
    EXPECT_EQ(readFile(out), "one\n");
}

// An upload over an existing file through the agent program: the new
// contents with the old file's bits, owned by the web space's user, and no
// temporary file left; into a directory that does not exist yet, that
// directory is made for the user too.
TEST_F(TransferAgent, UploadReplacesAFileAndKeepsItsBits)
{
    start();
    passwd* pw = getpwnam("nobody");
    const std::string page = web + "/page.html";
    std::ofstream(page) << "old";
    ASSERT_EQ(::chown(page.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chmod(page.c_str(), 0600), 0);
    const std::string body = tmp / "body.html";
    std::ofstream(body) << "<p>new</p>";
    EXPECT_EQ(curl({"-T", body, url("/upload?path=page.html&tmp=" + web + "/tmp")}), "201");
    EXPECT_EQ(readFile(page), "<p>new</p>");
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(curl({"-T", body, url("/upload?path=new/dir/page.html&tmp=" + web + "/tmp")}), "201");
    EXPECT_EQ(readFile(web + "/new/dir/page.html"), "<p>new</p>");
    ASSERT_EQ(::stat((web + "/new/dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    DIR* d = ::opendir((web + "/tmp").c_str());
    ASSERT_TRUE(d);
    int left = 0;
    while (dirent* e = ::readdir(d))
        left += e->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(left, 0) << "no temporary file stays";
}

// The panel's own agent, over Unix sockets without TLS.
class LocalTransferAgent : public TransferAgent {
protected:
    bool local() const override { return true; }
};

// The panel's own agent with a panel from before end marks.
class OlderPanelLocalTransferAgent : public LocalTransferAgent {
protected:
    bool panelReadsEndMarks() const override { return false; }
};

// The same uploads through the panel's own agent's way: the internal
// transfer socket, without TLS, whose stream ends with the plain end of the
// Unix socket.
TEST_F(LocalTransferAgent, UploadsAboutTheSocketBuffersSizesArriveWhole)
{
    start();
    uploadsArriveWhole();
}

// The panel's own agent killed in mid-dump, and in mid-follow: on its Unix
// socket the agent's death ends the stream as plainly as a whole end does,
// and only the missing end mark makes the browser's answer end without its
// last chunk (curl's 18) instead of looking whole.
TEST_F(LocalTransferAgent, ADumpCutOffByTheAgentsDeathIsNoWholeAnswer)
{
    dumpCutOffIsNoWholeAnswer();
}

TEST_F(LocalTransferAgent, AFollowCutOffByTheAgentsDeathIsNoWholeAnswer)
{
    start();
    const std::string log = web + "/access.log";
    std::ofstream(log) << "one\n";
    const std::string out = tmp / "follow.out";
    const std::string status = tmp / "follow.status";
    const pid_t client = browse(url("/stream?path=access.log&offset=100"), out, status, {"-N"});
    ASSERT_TRUE(waitFor([&] { return readFile(out) == "one\n"; })) << readFile(out);
    ::kill(agent, SIGKILL);
    int st = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(client, &st, WNOHANG) == client; }, 60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 18) << st << " " << readFile(status);
    EXPECT_EQ(readFile(out), "one\n");
}

// Whole dumps (plain and gzipped, about the socket buffers' sizes) and a
// follow the agent ends, from the panel's own agent: each arrives whole,
// byte for byte without its end mark, to a panel that reads end marks and
// to one from before them (to which the agent writes none).
void wholeStreams(DumpSource& source, int http, const std::string& followUrl,
    const std::string& web, const std::string& dir)
{
    const std::string down = dir + "/dump.out";
    for (long rows : {1L, 600L, 3000L}) {
        source.rows(rows);
        for (bool compress : {false, true}) {
            for (int round = 0; round < 2; ++round) {
                ::unlink(down.c_str());
                auto r = run({"curl", "-s", "-o", down, "-w", "%{http_code}", "--max-time", "120",
                    "http://127.0.0.1:" + std::to_string(http) + source.path(compress)});
                const std::string what =
                    std::to_string(rows) + " rows" + (compress ? " gzipped" : "") + " round " + std::to_string(round);
                EXPECT_EQ(r.status, 0) << what << ": curl says the answer ended short";
                ASSERT_EQ(r.out, "200") << what;
                std::string dump = readFile(down);
                if (compress) {
                    auto z = run({"gzip", "-dc", down});
                    EXPECT_EQ(z.status, 0) << what << ": gzip's check";
                    dump = z.out;
                }
                EXPECT_TRUE(endsWhole(dump)) << what << ", " << dump.size() << " bytes, ending "
                                             << dump.substr(dump.size() > 80 ? dump.size() - 80 : 0);
            }
        }
    }
    const std::string log = web + "/access.log";
    std::ofstream(log) << "one\n";
    const std::string secret = dir + "/secret";
    std::ofstream(secret) << "SECRET\n";
    const std::string out = dir + "/follow.out";
    const std::string status = dir + "/follow.status";
    const pid_t client = browse(followUrl, out, status, {"-N"});
    ASSERT_TRUE(waitFor([&] { return readFile(out) == "one\n"; })) << readFile(out);
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), log.c_str()), 0);
    int st = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(client, &st, WNOHANG) == client; }, 60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << " " << readFile(status);
    EXPECT_EQ(readFile(status), "200");
    EXPECT_EQ(readFile(out), "one\n");
}

TEST_F(LocalTransferAgent, WholeDumpsAndAFollowTheAgentEndsArriveWhole)
{
    DumpSource source;
    source.reachable(tmp.path());
    start();
    wholeStreams(source, http, url("/stream?path=access.log&offset=100"), web, tmp.path());
    EXPECT_EQ(readFile(peerOut).find("answer QV.db.dump.status"), std::string::npos) << readFile(peerOut);
}

TEST_F(OlderPanelLocalTransferAgent, WholeDumpsAndAFollowTheAgentEndsArriveWhole)
{
    DumpSource source;
    source.reachable(tmp.path());
    start();
    wholeStreams(source, http, url("/stream?path=access.log&offset=100"), web, tmp.path());
}

} // namespace transferagent_test
