// Database dumps through both ends of a transfer connection, against the
// suite's MariaDB server: mysqldump (and gzip) on the agent's side, the
// panel relaying the stream to a browser, and the dump restored with mysql.

#include "TransferRig.h"

#include "MariaDbTestServer.h"
#include "TestSupport.h"

#include "agent/transfer/DatabaseTransferClient.h"

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>

namespace databasedump_test {

using namespace transfertest;

namespace {

// A database user whose password needs quoting in an option file.
const char* const kPassword = "pa\"ss\\w'ord #1";

class DatabaseDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        mariadbtest::RawConnection root("", true);
        user = "qvd" + std::to_string(getpid());
        root.exec("DROP USER IF EXISTS '" + user + "'@'%'");
        root.exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pa\\\"ss\\\\w\\'ord #1'");
        root.exec("GRANT ALL ON `qvtest\\_%`.* TO '" + user + "'@'%'");
        mariadbtest::RawConnection raw(src.name);
        raw.exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(200), b BLOB)");
        raw.exec("INSERT INTO t VALUES (1, 'plain', NULL), (2, 'it''s \"quoted\" \\\\ back', 0x00ff10), "
                 "(3, NULL, ''), (4, 'ünïcödé', 0x0a0d)");
        // Enough rows that the stream pauses at the queue's limit.
        raw.exec("CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(1000))");
        raw.exec("INSERT INTO big SELECT seq, REPEAT(SHA2(seq, 256), 15) FROM seq_1_to_4000");
        DatabaseTransferClient::setOptionFileDir(dir.path() + "/");
    }
    void TearDown() override
    {
        DatabaseTransferClient::setOptionFileDir("/var/run/quintovale/");
        mariadbtest::RawConnection root("", true);
        root.exec("DROP USER IF EXISTS '" + user + "'@'%'");
    }

    // Option files left in the directory.
    int optionFiles()
    {
        int n = 0;
        DIR* d = ::opendir(dir.path().c_str());
        while (dirent* e = ::readdir(d))
            n += std::string(e->d_name).rfind(".mysqldump.ini.", 0) == 0;
        ::closedir(d);
        return n;
    }

    // Parks a browser's download and starts the agent's dump for it.
    httptest::Response dump(Rig& rig, const std::string& password, bool compress, const std::string& database = "")
    {
        const auto& s = mariadbtest::server();
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        EXPECT_TRUE(browser.send("GET /dump HTTP/1.1\r\nHost: t\r\n\r\n"));
        Parked task;
        EXPECT_TRUE(rig.waitParked(n, &task));
        TransferClient::create<DatabaseTransferClient>("QV.db.dump", task.id, task.random, rig.http.loop, s.host,
            database.empty() ? src.name : database, user, password, compress, s.port);
        return browser.answer(120);
    }

    // The table contents, row by row, as mysql prints them.
    std::string content(const std::string& database)
    {
        std::string out;
        mariadbtest::RawConnection raw(database);
        out += raw.value("SELECT GROUP_CONCAT(CONCAT_WS('|', id, HEX(v), HEX(b)) ORDER BY id) FROM t");
        out += "/" + raw.value("SELECT CONCAT(COUNT(*), '|', SUM(CRC32(CONCAT(id, pad)))) FROM big");
        return out;
    }

    void restore(const std::string& file, bool gzipped, const std::string& database)
    {
        const auto& s = mariadbtest::server();
        const std::string opt = dir.file("restore.cnf");
        std::ofstream(opt) << "[client]\nuser=root\npassword=\"" << s.rootPassword << "\"\nsocket=" << s.socket << "\n";
        ::chmod(opt.c_str(), 0600);
        std::string cmd = (gzipped ? "gunzip -c " : "cat ") + file + " | mysql --defaults-extra-file=" + opt + " "
            + database;
        auto r = testsupport::run({"/bin/sh", "-c", cmd});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    testsupport::TempDir dir{"qvdump"};
    mariadbtest::TestDatabase src;
    std::string user;
};

} // namespace

TEST_F(DatabaseDump, GzipStreamRestoresAnEqualDatabase)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    for (bool compress : {true, false}) {
        auto a = dump(rig, kPassword, compress);
        ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
        EXPECT_EQ(a.headers["transfer-encoding"], "chunked");
        ASSERT_GT(a.body.size(), 2u);
        if (compress)
            EXPECT_EQ(a.body.substr(0, 2), "\x1f\x8b");
        else
            EXPECT_NE(a.body.find("CREATE TABLE `t`"), std::string::npos);
        const std::string file = dir.file(compress ? "dump.sql.gz" : "dump.sql");
        std::ofstream(file, std::ios::binary) << a.body;
        mariadbtest::TestDatabase copy;
        restore(file, compress, copy.name);
        EXPECT_EQ(content(copy.name), content(src.name)) << compress;
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
        EXPECT_EQ(optionFiles(), 0);
    }
}

// A dump that fails says so in the log, ends the stream and leaves no
// option file; a password with a line break never reaches a file.
TEST_F(DatabaseDump, FailuresLeaveNoOptionFile)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    {
        qvtest::CaptureLog log;
        auto a = dump(rig, "wrong password", true);
        EXPECT_TRUE(waitFor([&] { return log.contains("Mysqldump process exited with status code 2"); }));
        EXPECT_TRUE(log.contains("Mysqldump stderr: "));
        // gzip made a whole (empty) member of the failed dump's nothing,
        // which the stream never began with.
        EXPECT_EQ(a.body, "");
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
        EXPECT_EQ(optionFiles(), 0);
    }
    // mysqldump writes its header and then fails to lock a view whose table
    // is gone: nothing of it begins a download, gzipped or not.
    {
        mariadbtest::RawConnection raw(src.name);
        raw.exec("CREATE TABLE gone (id INT)");
        raw.exec("CREATE VIEW zv AS SELECT id FROM gone");
        raw.exec("DROP TABLE gone");
        for (bool compress : {true, false}) {
            qvtest::CaptureLog log;
            auto a = dump(rig, kPassword, compress);
            EXPECT_TRUE(waitFor([&] { return log.contains("when using LOCK TABLES"); })) << compress;
            EXPECT_EQ(a.body, "") << compress;
            EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
        }
        raw.exec("DROP VIEW zv");
    }
    {
        qvtest::CaptureLog log;
        const size_t n = rig.parkedCount() + 1;
        Browser browser(rig.http.port);
        ASSERT_TRUE(browser.send("GET /dump HTTP/1.1\r\nHost: t\r\n\r\n"));
        Parked task;
        ASSERT_TRUE(rig.waitParked(n, &task));
        const auto& s = mariadbtest::server();
        TransferClient::create<DatabaseTransferClient>("QV.db.dump", task.id, task.random, rig.http.loop, s.host,
            src.name, user, "secret\n[client]\nuser=root", true, s.port);
        EXPECT_TRUE(waitFor([&] { return log.contains("Invalid line break in database setting password"); }));
        EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
        EXPECT_EQ(optionFiles(), 0);
        EXPECT_FALSE(log.contains("secret"));
    }
    EXPECT_THROW(TransferClient::create<DatabaseTransferClient>("QV.db.dump", 1u, 2u, rig.http.loop, "h",
                     "--all-databases", "u", "p", true, 0u),
        std::runtime_error);
}

// While mysqldump runs, the password is only in its option file, which is
// the owner's alone, and neither on its command line nor in its
// environment; a mysqldump killed from outside still takes its option file
// with it, and the browser gets no whole file.
TEST_F(DatabaseDump, AKilledDumpLeavesNoOptionFileAndShowsThePasswordNowhere)
{
    Rig rig;
    rig.parkRequests(QvcpHttpStorage::Download);
    qvtest::CaptureLog log;
    // mysqldump waits for its read lock on the table for as long as this
    // session holds the write lock.
    mariadbtest::RawConnection holder(src.name);
    holder.exec("LOCK TABLES t WRITE");

    const size_t n = rig.parkedCount() + 1;
    Browser browser(rig.http.port);
    ASSERT_TRUE(browser.send("GET /dump HTTP/1.1\r\nHost: t\r\n\r\n"));
    Parked task;
    ASSERT_TRUE(rig.waitParked(n, &task));
    const auto& s = mariadbtest::server();
    TransferClient::create<DatabaseTransferClient>("QV.db.dump", task.id, task.random, rig.http.loop, s.host,
        src.name, user, kPassword, true, s.port);

    // The running mysqldump: the one whose option file lies in this test's
    // directory.
    pid_t dumper = 0;
    std::string optionFile;
    ASSERT_TRUE(waitFor([&] {
        DIR* proc = ::opendir("/proc");
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::string cmdline = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string mark = "--defaults-extra-file=" + dir.path() + "/.mysqldump.ini.";
            const size_t at = cmdline.find(mark);
            if (at == std::string::npos)
                continue;
            dumper = pid;
            optionFile = cmdline.substr(at + 22, cmdline.find('\0', at) - at - 22);
        }
        ::closedir(proc);
        return dumper != 0;
    }));
    struct stat st {};
    ASSERT_EQ(::stat(optionFile.c_str(), &st), 0) << optionFile;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const std::string cmdline = testsupport::readFile("/proc/" + std::to_string(dumper) + "/cmdline");
    const std::string environ = testsupport::readFile("/proc/" + std::to_string(dumper) + "/environ");
    for (const std::string& secret : {std::string(kPassword), std::string("pa\"ss")}) {
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
        EXPECT_EQ(environ.find(secret), std::string::npos) << environ;
    }

    ASSERT_EQ(::kill(dumper, SIGKILL), 0);
    auto a = browser.answer(60);
    EXPECT_TRUE(waitFor([&] { return log.contains("Mysqldump process got signaled 9"); }));
    EXPECT_TRUE(waitFor([] { return TransferClient::liveCount() == 0; }));
    EXPECT_NE(::access(optionFile.c_str(), F_OK), 0) << optionFile;
    EXPECT_EQ(optionFiles(), 0);
    EXPECT_LT(a.body.size(), 20u);
    EXPECT_FALSE(log.contains("pa\"ss"));
}

} // namespace databasedump_test
