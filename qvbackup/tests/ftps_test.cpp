// tar storages on an FTPS server: vsftpd with TLS on a loopback port, with a
// certificate of a CA that the test makes and the daemon trusts (in this
// test's mount namespace only), and one of another CA that it must refuse.

#include "BackupTest.h"

using namespace bktest;

namespace {

constexpr uid_t kFtpUid = 61754;

class Ftps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0 || !privateMounts())
            GTEST_SKIP() << "needs root and a mount namespace";
        ::chmod(dir.path().c_str(), 0755);
        home = dir.file("ftphome");
        ::mkdir(home.c_str(), 0755);
        ::chown(home.c_str(), kFtpUid, kFtpUid);
        ::mkdir(dir.file("empty").c_str(), 0555);
        std::string hash = testsupport::run({"openssl", "passwd", "-6", "-stdin"}, password + "\n").out;
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        accounts = std::make_unique<ExtraAccounts>();
        accounts->add(ftpUser, kFtpUid, home, hash);
        makeCertificates();
        agent = std::make_unique<Agent>(dir.file("agent.sock"));
        daemon = std::make_unique<Daemon>(dir);
        daemon->startWith(*agent);
        src = dir.file("src");
        ::mkdir(src.c_str(), 0755);
        makeUserTree(src + "/tree", 2u << 20);
    }
    void TearDown() override
    {
        stopServer();
        // The namespace outlives the test: a repeated run binds anew.
        if (bundleBound)
            ::umount2("/etc/ssl/certs/ca-certificates.crt", MNT_DETACH);
    }

    void makeCertificates()
    {
        std::string d = dir.path();
        std::string script =
            "set -e; cd " + d + "\n"
            "for ca in ca other; do\n"
            "  openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca-test-ca "
            ">/dev/null 2>&1\n"
            "  openssl req -newkey rsa:2048 -nodes -keyout $ca-server.key -out $ca-server.csr -subj /CN=127.0.0.1 "
            ">/dev/null 2>&1\n"
            "  printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext\n"
            "  openssl x509 -req -in $ca-server.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -out $ca-server.pem "
            "-days 2 -extfile san.ext >/dev/null 2>&1\n"
            "done\n"
            "cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem\n";
        int status = -1;
        std::string out = sh(script, &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(::mount(dir.file("bundle.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
                          nullptr),
                  0)
            << strerror(errno);
        bundleBound = true;
    }
    // vsftpd on a free loopback port, with TLS (certificate of the given
    // CA) or without, and any further settings.
    void startServer(const std::string& ca, bool tls = true, const std::string& extra = "")
    {
        stopServer();
        port = testsupport::freePort();
        std::string conf = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                           "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                           "pasv_enable=YES\npasv_address=127.0.0.1\nsecure_chroot_dir=" + dir.file("empty") +
                           "\npam_service_name=vsftpd\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                           "xferlog_enable=YES\nvsftpd_log_file=" + dir.file("vsftpd.log") +
                           "\ndual_log_enable=YES\nlog_ftp_protocol=YES\nuse_localtime=NO\n";
        if (tls)
            conf += "ssl_enable=YES\nallow_anon_ssl=NO\nforce_local_data_ssl=YES\nforce_local_logins_ssl=YES\n"
                    "require_ssl_reuse=NO\nssl_ciphers=HIGH\nrsa_cert_file=" + dir.file(ca + "-server.pem") +
                    "\nrsa_private_key_file=" + dir.file(ca + "-server.key") + "\n";
        conf += extra;
        writeFile(dir.file("vsftpd.conf"), conf, 0600);
        server = std::make_unique<Process>(std::vector<std::string>{vsftpdProgram(), dir.file("vsftpd.conf")},
                                           dir.file("vsftpd.out"));
        auto end = deadline(kWait);
        for (;;) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (ok)
                return;
            ASSERT_TRUE(msLeft(end) > 0 && !server->exited())
                << "vsftpd did not start: " << testsupport::readFile(dir.file("vsftpd.out"));
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
        }
    }
    // Ends the server and every session it forked.
    void stopServer()
    {
        if (!server)
            return;
        killTree(server->pid());
        server.reset();
    }
    static void killTree(pid_t root) { signalTree(root, SIGKILL); }
    static void signalTree(pid_t root, int sig)
    {
        for (pid_t p : tree(root))
            ::kill(p, sig);
    }
    // A process and all its descendants.
    static std::vector<pid_t> tree(pid_t root)
    {
        std::vector<pid_t> all = {root};
        for (size_t i = 0; i < all.size(); ++i) {
            for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                std::string name = e.path().filename();
                if (!isdigit(static_cast<unsigned char>(name[0])))
                    continue;
                std::string st = testsupport::readFile("/proc/" + name + "/stat");
                size_t close = st.rfind(')');
                if (close == std::string::npos)
                    continue;
                std::istringstream in(st.substr(close + 2));
                std::string state;
                pid_t ppid = 0;
                in >> state >> ppid;
                if (ppid == all[i])
                    all.push_back(static_cast<pid_t>(std::stoi(name)));
            }
        }
        return all;
    }
    json storage(const std::string& name = "", std::optional<bool> compress = std::nullopt)
    {
        json s = {{"type", "tar"},  {"protocol", "ftps"}, {"host", "127.0.0.1"}, {"port", port},
                  {"path", "/backups/tar"}, {"user", "root"},
                  {"auth", {{"user", ftpUser}, {"password", password}}}};
        if (!name.empty())
            s["name"] = name;
        if (compress)
            s["compress"] = *compress;
        return s;
    }
    json request(const json& storage, const std::string& basepath = "", const json& paths = json::array())
    {
        json r = {{"cacheBaseDir", dir.file("cache")}, {"storage", storage}};
        if (!basepath.empty())
            r["target"] = {{"type", "files"}, {"basepath", basepath}, {"paths", paths}};
        return r;
    }
    json run(const std::string& cmd, const json& data, double seconds = kWait)
    {
        auto a = agent->runJob(cmd, data, seconds);
        if (!a) {
            ADD_FAILURE() << cmd << ": no final status\n" << daemon->console();
            return json();
        }
        return *a;
    }
    std::string remote(const std::string& name) const { return home + "/backups/tar/" + name; }

    testsupport::TempDir dir{"qvbftps"};
    std::unique_ptr<ExtraAccounts> accounts;
    std::unique_ptr<Agent> agent;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Process> server;
    bool bundleBound = false;
    int port = 0;
    std::string home, src;
    std::string ftpUser = "qvbftp";
    std::string password = "ftp \"pass\" \\ with:@/?#";
};

} // namespace

TEST_F(Ftps, InitBackupDelete)
{
    startServer("ca");
    EXPECT_EQ(run("backup.init", request(storage()))["success"], true);
    json b = run("backup.backup", request(storage("daily", true), src, {"tree"}));
    ASSERT_EQ(b["success"], true) << b.dump() << daemon->console() << testsupport::readFile(dir.file("vsftpd.log"));
    EXPECT_EQ(b["name"], "daily.tar.gz");
    struct stat st{};
    ASSERT_EQ(::stat(remote("daily.tar.gz").c_str(), &st), 0);
    EXPECT_EQ(b["archiveSize"], st.st_size);
    std::string list = testsupport::readFile(remote("daily.tar.gz.filelist"));
    EXPECT_NE(list.find("tree/www/index.html"), std::string::npos) << list;
    int status = -1;
    sh("gzip -t '" + remote("daily.tar.gz") + "'", &status);
    EXPECT_EQ(status, 0);

    json del = run("backup.delete", request(storage("daily.tar.gz")));
    EXPECT_EQ(del["success"], true) << del.dump() << daemon->console();
    EXPECT_FALSE(std::filesystem::exists(remote("daily.tar.gz")));
    EXPECT_FALSE(std::filesystem::exists(remote("daily.tar.gz.filelist")));
    // Deleting it again: the server refuses, which retrying will not mend.
    json again = run("backup.delete", request(storage("daily.tar.gz")));
    EXPECT_EQ(again["success"], false);
    EXPECT_EQ(again["permanentError"], true) << again.dump();
    // The login never shows in the log.
    EXPECT_EQ(daemon->console().find(password), std::string::npos);
}

// The restore streams the archive back into tar. The replies to the commands
// sent while the data connection's TLS handshake waits must not be left
// unread (the restore would stand still).
// The check of an FTPS storage writes as a backup will: into a directory
// its login cannot write it fails, with the reason and the login; a usable
// directory is made as a backup's upload makes it and left empty.
TEST_F(Ftps, TheCheckUploadsAsTheBackupWill)
{
    startServer("ca");
    const std::string locked = home + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0) << strerror(errno);
    json s = storage();
    s["path"] = "/locked";
    json refused = run("backup.init", request(s));
    EXPECT_EQ(refused["success"], false) << refused.dump();
    const std::string why = refused.value("detail", "");
    EXPECT_NE(why.find("No write access to backup destination (/locked) as the FTP user"), std::string::npos) << why;
    EXPECT_NE(why.find(ftpUser), std::string::npos) << why;
    EXPECT_EQ(why.find(password), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::is_empty(locked));

    json ok = run("backup.init", request(storage()));
    ASSERT_EQ(ok["success"], true) << ok.dump() << daemon->console() << testsupport::readFile(dir.file("vsftpd.log"));
    ASSERT_TRUE(std::filesystem::is_directory(home + "/backups/tar"));
    EXPECT_TRUE(std::filesystem::is_empty(home + "/backups/tar"));
}

TEST_F(Ftps, Restore)
{
    startServer("ca");
    EXPECT_EQ(run("backup.init", request(storage()))["success"], true);
    json b = run("backup.backup", request(storage("daily", true), src, {"tree"}));
    ASSERT_EQ(b["success"], true) << b.dump() << daemon->console() << testsupport::readFile(dir.file("vsftpd.log"));
    std::string dst = dir.file("dst");
    ::mkdir(dst.c_str(), 0755);
    json r = run("backup.restore", request(storage("daily.tar.gz", true), dst, {"tree"}));
    ASSERT_EQ(r["success"], true) << r.dump() << daemon->console() << testsupport::readFile(dir.file("vsftpd.log"));
    EXPECT_EQ(describeTree(dst + "/tree"), describeTree(src + "/tree"));
}

TEST_F(Ftps, ServersItMustNotTrust)
{
    struct Case {
        const char* what;
        const char* ca;
        bool tls;
        const char* detail;
    } cases[] = {
        {"certificate of another CA", "other", true, "SSL certificate problem"},
        {"no TLS at all", "ca", false, "Error while copying archive data with curl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startServer(c.ca, c.tls);
        json b = run("backup.backup", request(storage("refused", false), src, {"tree"}));
        EXPECT_EQ(b["success"], false) << b.dump();
        EXPECT_NE(b.value("detail", "").find(c.detail), std::string::npos) << b.dump();
        EXPECT_FALSE(std::filesystem::exists(remote("refused.tar")));
    }
}

TEST_F(Ftps, BrokenConnectionMidUpload)
{
    startServer("ca");
    std::string big = dir.file("big");
    ::mkdir(big.c_str(), 0755);
    makeUserTree(big + "/tree", 96u << 20);
    unsigned id = agent->nextTask();
    agent->send("backup.backup", request(storage("cut", false), big, {"tree"}), id);
    // Cut when the first bytes have arrived.
    auto end = deadline(kWait);
    struct stat st{};
    while (msLeft(end) > 0 && !(::stat(remote("cut.tar").c_str(), &st) == 0 && st.st_size > 0)) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    ASSERT_GT(st.st_size, 0) << daemon->console();
    stopServer();
    auto a = agent->finalOf("backup.backup", id, 120);
    ASSERT_TRUE(a) << daemon->console();
    EXPECT_EQ((*a)["success"], false);
    EXPECT_NE((*a)["detail"].get<std::string>().find("with curl"), std::string::npos) << a->dump();
}

// A server that stops answering in the middle of a transfer (all its
// processes stopped): the storage's inactivity time ends the job with a
// failure, in both directions, instead of a wait for good.
TEST_F(Ftps, ServerStopsAnsweringMidTransfer)
{
    std::string big = dir.file("big");
    ::mkdir(big.c_str(), 0755);
    makeUserTree(big + "/tree", 96u << 20);
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "backup" : "restore");
        startServer("ca");
        std::string dst = dir.file(upload ? "unused" : "dst");
        ::mkdir(dst.c_str(), 0755);
        if (!upload) {
            json b = run("backup.backup", request(storage("whole", false), big, {"tree"}));
            ASSERT_EQ(b["success"], true) << b.dump() << daemon->console();
        }
        json st = storage(upload ? "stalled" : "whole.tar", false);
        st["inactivityTimeout"] = 2;
        std::string cmd = upload ? "backup.backup" : "backup.restore";
        unsigned id = agent->nextTask();
        agent->send(cmd, upload ? request(st, big, {"tree"}) : request(st, dst, {"tree"}), id);
        // Stopped once the data flows.
        auto flowing = [&] {
            struct stat st {};
            if (upload)
                return ::stat(remote("stalled.tar").c_str(), &st) == 0 && st.st_size > 0;
            return ::stat((dst + "/tree").c_str(), &st) == 0;
        };
        auto end = deadline(kWait);
        while (msLeft(end) > 0 && !flowing()) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 5);
        }
        ASSERT_TRUE(flowing()) << daemon->console();
        signalTree(server->pid(), SIGSTOP);
        auto a = agent->finalOf(cmd, id, kWait);
        ASSERT_TRUE(a) << daemon->console();
        EXPECT_EQ((*a)["success"], false) << a->dump();
        EXPECT_NE((*a).value("detail", "").find("timed out after 2 seconds of inactivity"), std::string::npos)
            << a->dump();
        stopServer();
    }
}

// A server that takes one connection per client address: the file list is
// kept while the archive goes up, then sent over a connection of its own.
TEST_F(Ftps, OneConnectionPerAddress)
{
    startServer("ca", true, "max_per_ip=1\n");
    // The session of the start-up probe counts until it has ended (it logs
    // its start, then goes).
    auto end = deadline(kWait);
    while (msLeft(end) > 0 && (testsupport::readFile(dir.file("vsftpd.log")).find("CONNECT: Client") ==
                                   std::string::npos ||
                               tree(server->pid()).size() > 1)) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);
    }
    ASSERT_EQ(tree(server->pid()).size(), 1u);
    json b = run("backup.backup", request(storage("single", true), src, {"tree"}));
    ASSERT_EQ(b["success"], true) << b.dump() << daemon->console() << testsupport::readFile(dir.file("vsftpd.log"));
    EXPECT_NE(daemon->console().find("Unable to do parallel upload"), std::string::npos) << daemon->console();
    int status = -1;
    sh("gzip -t '" + remote("single.tar.gz") + "'", &status);
    EXPECT_EQ(status, 0);
    std::string list = testsupport::readFile(remote("single.tar.gz.filelist"));
    EXPECT_NE(list.find("tree/www/index.html"), std::string::npos) << list;
}

// The inactivity time is the storage's to choose, within sensible bounds.
TEST_F(Ftps, InactivityTimeoutOutOfBounds)
{
    for (const json& bad : {json("60"), json(0), json(-5), json(0.5), json(1e9), json(nullptr)}) {
        SCOPED_TRACE(bad.dump());
        json st = storage("bounds", false);
        st["inactivityTimeout"] = bad;
        json b = run("backup.backup", request(st, src, {"tree"}));
        EXPECT_EQ(b["success"], false) << b.dump();
        EXPECT_NE(b.value("detail", "").find("inactivityTimeout"), std::string::npos) << b.dump();
    }
}
