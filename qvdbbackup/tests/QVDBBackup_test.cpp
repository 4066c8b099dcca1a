// qvdbbackup as administrators run it: the real binary as a child process,
// with its configuration and files in a temporary directory.

#include "MariaDbTestServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;

namespace {

void writeFile(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
}

void sqlExec(sqlite3* db, const std::string& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string e = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(sql + ": " + e);
    }
}

// A panel database with `rows` rows of some weight.
void makeSqlite(const std::string& path, int rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("open " + path);
    sqlExec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    sqlExec(db, "BEGIN");
    for (int i = 0; i < rows; ++i)
        sqlExec(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + " " +
                        std::string(200, 'x') + "')");
    sqlExec(db, "COMMIT");
    sqlite3_close(db);
}

// One value of a query, "<error>" when the file is no database.
std::string sqliteValue(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out = "<error>";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// What the program said after its progress line (which ends in a carriage
// return).
std::string afterProgress(const std::string& text)
{
    size_t cr = text.rfind('\r');
    return cr == std::string::npos ? text : text.substr(cr + 1);
}

const char* kDigest = "SELECT count(*) || ':' || sum(length(name)) || ':' || max(name) FROM t";

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class QVDBBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        src = dir / "panel.db";
        conf = dir / "quintovale.conf";
        out = dir / "out";
        fs::create_directory(out);
    }
    void sqliteConfig(const std::string& dbName)
    {
        writeFile(conf, "# panel settings\nhttp_socket = *:8443\ndb_driver = sqlite\ndb_name = " + dbName + "\n");
    }
    RunResult backup(std::vector<std::string> args)
    {
        args.insert(args.begin(), {QVDBBACKUP_BIN, "-f", conf});
        return testsupport::run(args);
    }

    TempDir dir{"qvdbbackup"};
    std::string src, conf, out;
};

} // namespace

TEST(QVDBBackupCommandLine, Errors)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const std::string bin = QVDBBACKUP_BIN;
    const std::string err = "[ERROR] " + bin + ": ";
    const Case cases[] = {
        {{"-z", "-J", "P"}, 64, err + "called with multiple commands (use '-h' for help)\n"},
        {{"-z", "-z", "P"}, 64, err + "called with multiple commands (use '-h' for help)\n"},
        {{}, 64, err + "Missing backup file name\n"},
        {{"a", "b"}, 64, err + "too many arguments\n"},
        {{"-x", "P"}, 64, err + "unknown option '-x'\n"},
        {{"-\x01", "P"}, 64, err + "unknown option '-\\x01'\n"},
        {{"P", "-f"}, 64, err + "unknown option '-f'\n"},
        {{"--bogus", "P"}, 64, err + "unknown option '--bogus'\n"},
        {{"-v", "-x"}, 0, "qvdbbackup version 3.3.0\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), bin);
        RunResult r = testsupport::run(args);
        EXPECT_EQ(r.status, c.status) << args.size();
        EXPECT_EQ(r.out, c.output);
    }
    RunResult help = testsupport::run({bin, "-h", "-x"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: " + bin + " [options] </path/to/backup.file>\n\nParameters:\n"
                            "  /path/to/backup.file    database backup destination file\n"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("  -f, --file              set Quintovale config file\n"
                            "                          default: /etc/quintovale/quintovale.conf\n"),
              std::string::npos);
    EXPECT_NE(help.out.find("  -z                      compress backup using gzip\n"), std::string::npos);
}

TEST_F(QVDBBackupTest, SqliteCopiesAreNumberedAndNeverOverwritten)
{
    makeSqlite(src, 500);
    sqliteConfig(src);
    const std::string want = sqliteValue(src, kDigest);
    for (const char* name : {"P.db", "P.1.db", "P.2.db"}) {
        RunResult r = backup({out + "/P"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(sqliteValue(out + "/" + name, kDigest), want) << name;
        struct stat st {};
        ASSERT_EQ(::stat((out + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(listDir(out), (std::vector<std::string>{"P.1.db", "P.2.db", "P.db"}));
}

TEST_F(QVDBBackupTest, CompressedNamesCheckBothTheCopyAndTheArchive)
{
    makeSqlite(src, 50);
    sqliteConfig(src);
    // A plain copy of that name is never written over, though the archive
    // name is free.
    writeFile(out + "/P.db", "keep me");
    RunResult r = backup({"-z", out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testsupport::readFile(out + "/P.db"), "keep me");
    ASSERT_TRUE(fs::exists(out + "/P.1.db.gz"));
    EXPECT_FALSE(fs::exists(out + "/P.1.db"));

    // An archive of the first free name moves the next run on.
    r = backup({"-z", out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(out + "/P.2.db.gz"));

    r = backup({"-J", out + "/Q"});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(out + "/Q.db.xz"));
    RunResult x = testsupport::run({"xz", "-d", out + "/Q.db.xz"});
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(sqliteValue(out + "/Q.db", kDigest), sqliteValue(src, kDigest));
}

TEST_F(QVDBBackupTest, BackgroundCompressionReturnsFirst)
{
    makeSqlite(src, 2000);
    sqliteConfig(src);
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, out.c_str(), IN_DELETE), 0);
    RunResult r = backup({"-b", "-n", "-z", out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    // gzip removes the copy once the archive is complete.
    bool gone = !fs::exists(out + "/P.db");
    while (!gone) {
        struct pollfd p {in, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "compression did not finish";
        char buf[4096];
        ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            if (ev->len && std::string(ev->name) == "P.db")
                gone = true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ::close(in);
    RunResult z = testsupport::run({"gzip", "-t", out + "/P.db.gz"});
    EXPECT_EQ(z.status, 0) << z.out;
}

TEST_F(QVDBBackupTest, HotJournalIsRolledBackByAReadWriteRetry)
{
    makeSqlite(src, 300);
    const std::string before = sqliteValue(src, kDigest);
    // A writer that dies in the middle of a large transaction leaves a hot
    // journal and changed pages behind.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(src.c_str(), &db);
        sqlite3_exec(db, "PRAGMA cache_size=2; BEGIN; UPDATE t SET name = name || name;", nullptr, nullptr, nullptr);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(fs::exists(src + "-journal"));
    sqliteConfig(src);
    RunResult r = backup({out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sqliteValue(out + "/P.db", kDigest), before);
    // Only a writer rolls the journal back.
    EXPECT_FALSE(fs::exists(src + "-journal"));
}

TEST_F(QVDBBackupTest, FailuresLeaveNothingBehind)
{
    makeSqlite(src, 20);
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string target;
        std::string message;
    };
    const Case cases[] = {
        {"missing source", [&] { sqliteConfig(dir / "none.db"); }, out + "/P",
         "Error while opening database file: unable to open database file\n"},
        {"no such target directory", [&] { sqliteConfig(src); }, out + "/nodir/P",
         "Error while opening target database file: No such file or directory\n"},
        {"source that is no database", [&] {
             writeFile(dir / "junk.db", std::string(4096, 'j'));
             sqliteConfig(dir / "junk.db");
         },
         out + "/P", "Backup failed: file is not a database (26)\nRemoving incomplete database backup\n"},
        {"unknown driver", [&] { writeFile(conf, "db_driver = oracle\n"); }, out + "/P",
         "Unknown database driver\n"},
        {"configuration line without a value", [&] { writeFile(conf, "db_driver\n"); }, out + "/P",
         "Error while loading configuration: "},
    };
    for (const Case& c : cases) {
        c.setUp();
        RunResult r = backup({c.target});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(afterProgress(r.out).substr(0, c.message.size()), c.message) << c.what;
        EXPECT_TRUE(listDir(out).empty()) << c.what;
    }
}

// Stopped by the operator while the source is locked by a writer: the
// partial copy must not stay behind looking like a backup.
TEST_F(QVDBBackupTest, InterruptedCopyIsRemoved)
{
    makeSqlite(src, 100);
    sqliteConfig(src);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(src.c_str(), &writer), SQLITE_OK);
    sqlExec(writer, "BEGIN EXCLUSIVE");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl(QVDBBACKUP_BIN, QVDBBACKUP_BIN, "-f", conf.c_str(), (out + "/P").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string said;
    char buf[256];
    ssize_t n;
    // The first progress report: the copy has begun and waits for the lock.
    while (said.find("done") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
        said.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(fs::exists(out + "/P.db"));
    ::kill(pid, SIGTERM);
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        said.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    sqlExec(writer, "ROLLBACK");
    sqlite3_close(writer);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(afterProgress(said), "Interrupted by signal 15\nRemoving incomplete database backup\n");
    EXPECT_TRUE(listDir(out).empty());
}

// A disk that fills up half-way: the copy fails and is removed.
TEST_F(QVDBBackupTest, FullDiskRemovesThePartialCopy)
{
    makeSqlite(src, 3000); // about 700 KiB
    sqliteConfig(src);
    const std::string small = dir / "small";
    fs::create_directory(small);
    auto report = testsupport::inPrivateMounts([&](auto&& done) {
        if (::mount("qvtmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0)
            done(std::string("SKIP mount: ") + strerror(errno));
        RunResult r = backup({small + "/P"});
        std::string left;
        for (const auto& name : listDir(small))
            left += name + " ";
        done(std::to_string(r.status) + "|" + afterProgress(r.out) + "|" + left);
    });
    if (report.text.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << report.text;
    EXPECT_EQ(report.text,
              "1|Backup failed: database or disk is full (13)\nRemoving incomplete database backup\n|");
}

// The panel writes while the backup runs (a commit every few milliseconds):
// the copy must still finish, hold one consistent state of the database, and
// never make the writer fail; with write-ahead logging and with a rollback
// journal.
TEST_F(QVDBBackupTest, FinishesBesideABusyWriterInBothJournalModes)
{
    for (const char* mode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(mode);
        const std::string db = dir / (std::string(mode) + ".db");
        makeSqlite(db, 20000); // about 5 MB
        {
            sqlite3* h = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
            sqlExec(h, std::string("PRAGMA journal_mode=") + mode);
            sqlite3_close(h);
        }
        sqliteConfig(db);
        std::atomic<bool> stop{false};
        std::atomic<int> commits{0};
        std::string writerError;
        std::thread writer([&] {
            sqlite3* h = nullptr;
            sqlite3_open(db.c_str(), &h);
            sqlite3_busy_timeout(h, 60000);
            for (int i = 100000; !stop; ++i) {
                char* err = nullptr;
                std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", 'late row')";
                if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
                    writerError = err ? err : "?";
                    sqlite3_free(err);
                    break;
                }
                ++commits;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sqlite3_close(h);
        });
        while (commits < 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string target = out + "/" + mode;
        RunResult r = testsupport::run({"timeout", "120", QVDBBACKUP_BIN, "-f", conf, target});
        const int during = commits;
        stop = true;
        writer.join();
        EXPECT_EQ(r.status, 0) << afterProgress(r.out);
        EXPECT_EQ(writerError, "");
        EXPECT_EQ(sqliteValue(target + ".db", "PRAGMA integrity_check"), "ok");
        // One state of the writer's: all of the first rows, then an unbroken
        // run of its commits.
        const int rows = std::stoi(sqliteValue(target + ".db", "SELECT count(*) FROM t"));
        EXPECT_GE(rows, 20000 + 5);
        EXPECT_LE(rows, 20000 + during);
        EXPECT_EQ(sqliteValue(target + ".db", "SELECT count(*) FROM t WHERE id >= 100000"), std::to_string(rows - 20000));
        EXPECT_EQ(sqliteValue(target + ".db", "SELECT max(id) FROM t"), std::to_string(100000 + rows - 20000 - 1));
    }
}

namespace {

class QVDBBackupMySQLTest : public QVDBBackupTest {
protected:
    void mysqlConfig(const std::string& user, const std::string& password, const std::string& db,
                     const std::string& host = "localhost", std::string options = "")
    {
        if (options.empty())
            options = "socket=" + mariadbtest::server().socket;
        writeFile(conf, "db_driver = mysql\ndb_name = " + db + "\ndb_user = " + user + "\ndb_password = " + password +
                            "\ndb_host = " + host + "\ndb_options = " + options + "\n");
    }
    // The client's option file of the test user, for restoring.
    std::string clientOptions()
    {
        const auto& s = mariadbtest::server();
        std::string path = dir / "client.ini";
        writeFile(path, "[client]\nuser=" + s.user + "\npassword=" + s.password + "\nsocket=" + s.socket + "\n");
        return path;
    }
    void fill(const std::string& db)
    {
        mariadbtest::RawConnection raw(db);
        raw.exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(200), note TEXT)");
        raw.exec("INSERT INTO t VALUES (1, 'plain', NULL), (2, 'quote '' and \\\\ back', 'line\\nbreak'),"
                 " (3, 'ünïcödé', REPEAT('z', 1000))");
    }
    std::string digest(const std::string& db)
    {
        mariadbtest::RawConnection raw(db);
        return raw.value("SELECT GROUP_CONCAT(CONCAT_WS('|', id, name, COALESCE(note, 'NULL')) ORDER BY id "
                         "SEPARATOR ';') FROM t");
    }
};

} // namespace

TEST_F(QVDBBackupMySQLTest, DumpRestoresIntoAnotherDatabase)
{
    mariadbtest::TestDatabase source, copy;
    fill(source.name);
    const auto& s = mariadbtest::server();
    mysqlConfig(s.user, s.password, source.name);
    RunResult r = backup({out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string dump = out + "/P_" + source.name + ".sql";
    EXPECT_EQ(listDir(out), (std::vector<std::string>{"P_" + source.name + ".sql"})); // option file gone
    struct stat st {};
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RunResult restore = testsupport::run(
        {"sh", "-c", "mysql --defaults-extra-file=\"$1\" \"$2\" < \"$3\"", "sh", clientOptions(), copy.name, dump});
    ASSERT_EQ(restore.status, 0) << restore.out;
    EXPECT_EQ(digest(copy.name), digest(source.name));
    EXPECT_NE(digest(copy.name), "");

    // The next run takes the next number; gzip works on dumps too.
    r = backup({"-z", out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(out + "/P.1_" + source.name + ".sql.gz"));

    // Over TCP, to the port the panel's own connection uses.
    mysqlConfig(s.user, s.password, source.name, "127.0.0.1", "charset=utf8mb4,port=" + std::to_string(s.port));
    r = backup({out + "/P"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(testsupport::readFile(out + "/P.1_" + source.name + ".sql").find("ünïcödé"), std::string::npos);
}

// A password with the characters that end or escape a quoted option value
// must reach mysqldump unchanged and add nothing.
TEST_F(QVDBBackupMySQLTest, PasswordWithQuotesAndBackslashes)
{
    mariadbtest::TestDatabase source;
    fill(source.name);
    const std::string user = "qvbk" + std::to_string(getpid());
    const std::string password = "p\"a\\ss# w'o=rd\\";
    mariadbtest::RawConnection root("", true);
    root.exec("DROP USER IF EXISTS '" + user + "'@'localhost'");
    std::string quoted;
    for (char c : password) {
        if (c == '\\' || c == '\'')
            quoted += '\\';
        quoted += c;
    }
    root.exec("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY '" + quoted + "'");
    root.exec("GRANT ALL ON `" + source.name + "`.* TO '" + user + "'@'localhost'");
    // The configuration reader drops one pair of surrounding quotes.
    mysqlConfig(user, "\"" + password + "\"", source.name);
    RunResult r = backup({out + "/P"});
    root.exec("DROP USER '" + user + "'@'localhost'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(testsupport::readFile(out + "/P_" + source.name + ".sql").find("ünïcödé"), std::string::npos);
}

TEST_F(QVDBBackupMySQLTest, FailuresRemoveTheDumpAndTheOptionFile)
{
    mariadbtest::TestDatabase source;
    fill(source.name);
    const auto& s = mariadbtest::server();

    mysqlConfig(s.user, "wrong-password", source.name);
    RunResult r = backup({out + "/P"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("mysqldump process returned with status code 2\nmysqldump qvdbbackup: Got error: 1045", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Removing incomplete database backup\n"), std::string::npos);
    EXPECT_TRUE(listDir(out).empty());

    // A line break in a value would add options of its own: refused before
    // any file is made.
    mysqlConfig(s.user, s.password + "\rhost=evil.example", source.name);
    r = backup({out + "/P"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid line break in database setting db_password\n");
    EXPECT_TRUE(listDir(out).empty());

    mysqlConfig(s.user, s.password, "qvtest_does_not_exist");
    r = backup({out + "/P"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unknown database"), std::string::npos) << r.out;
    EXPECT_TRUE(listDir(out).empty());
}

// db_host as the panel reads it: one server with its port, or a list of
// which the first that answers is dumped; a setting the panel would refuse
// is refused before any file is made.
TEST_F(QVDBBackupMySQLTest, TheHostSettingNamesTheServersAsThePanelReadsIt)
{
    mariadbtest::TestDatabase source;
    fill(source.name);
    const auto& s = mariadbtest::server();
    const std::string at = "127.0.0.1:" + std::to_string(s.port);
    struct Case {
        const char* what;
        std::string host;
        bool dumps;
    } cases[] = {
        {"one server with its port", at, true},
        {"a list whose first server does not answer", "127.0.0.1:1, " + at, true},
        {"a list with an empty item, which the panel refuses too", at + ",", false},
        {"an address in brackets that is none", "[fd00:82]", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mysqlConfig(s.user, s.password, source.name, c.host, "connect_timeout=5");
        const std::string target = out + "/H" + std::to_string(++n);
        RunResult r = backup({target});
        if (c.dumps) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(testsupport::readFile(target + "_" + source.name + ".sql").find("CREATE TABLE `t`"),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_FALSE(std::filesystem::exists(target + "_" + source.name + ".sql"));
        }
    }
}

// Stopped by the operator while mysqldump waits for a locked table: the
// child goes, and neither the option file with the password nor the partial
// dump stays behind.
TEST_F(QVDBBackupMySQLTest, InterruptedRunRemovesTheOptionFile)
{
    mariadbtest::TestDatabase source;
    fill(source.name);
    const auto& s = mariadbtest::server();
    mysqlConfig(s.user, s.password, source.name);
    mariadbtest::RawConnection locker(source.name);
    locker.exec("LOCK TABLES t WRITE");

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(QVDBBACKUP_BIN, QVDBBACKUP_BIN, "-f", conf.c_str(), (out + "/P").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The dump is under way once mysqldump waits for the lock.
    mariadbtest::RawConnection watcher("", true);
    const bool waiting = testsupport::waitUntil(
        [&] {
            return watcher.value("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + source.name +
                                 "' AND STATE LIKE 'Waiting for table%'") != "0";
        },
        30);
    ASSERT_TRUE(waiting) << "mysqldump never reached the lock";
    EXPECT_EQ(listDir(out).size(), 2u); // the dump and the option file
    ::kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    locker.exec("UNLOCK TABLES");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_TRUE(listDir(out).empty());
}
