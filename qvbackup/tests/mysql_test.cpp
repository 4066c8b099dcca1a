// "mysql" targets for real: databases of the suite's private MariaDB server
// dumped with mysqldump, stored through borg and through tar, and loaded
// back into another database with mysql.

#include "BackupTest.h"
#include "MariaDbTestServer.h"

using namespace bktest;

namespace {

// Runs each test twice, with borg and with tar as the storage type, against a daemon and a
// stand-alone agent that the fixture starts. A job goes out through the fixture's run(), and its
// final status comes back as JSON for the test to judge. The backup's status carries the archive
// name that the restore must send back as the storage's name. Success is judged by reading both
// databases directly, and both tests compare the working directories under /tmp before and after
// their jobs.
uid_t kSystemUid = 0;
gid_t kSystemGid = 0;

// Calling rfind with position 0 makes this a prefix test. A set makes two snapshots comparable
// whatever order the directory is read in.
std::set<std::string> workDirs()
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind("qvbackup.", 0) == 0)
            out.insert(e.path().string());
    return out;
}

class MySqlTarget : public ::testing::TestWithParam<std::string> {
protected:
    // The order matters: the private /tmp comes before the jobs that work there, the accounts
    // before the store is given to one of them, and the agent before the daemon that is started
    // with it.
    void SetUp() override
    {
        if (::geteuid() != 0 || !privateMounts())
            GTEST_SKIP() << "needs root and a mount namespace";
        tmp.emplace(dir.path());
        ::chmod(dir.path().c_str(), 0755);
        accounts = std::make_unique<ExtraAccounts>();
        std::tie(kSystemUid, kSystemGid) = systemUser(*accounts, 61753);
        store = dir.file("store");
        ::mkdir(store.c_str(), 0755);
        ::chown(store.c_str(), kSystemUid, kSystemGid);
        mariadbtest::RawConnection root("", true);
        dbUser = "qvb" + std::to_string(getpid());
        // The name holds only the process id, which the system reuses, so a user left by an
        // earlier run would make CREATE USER fail.
        root.exec("DROP USER IF EXISTS '" + dbUser + "'@'%'");
        // After C++ and then SQL unescaping the password is pa"ss\w'ord, the same text entry()
        // sends: both quote characters and a backslash in one value.
        root.exec("CREATE USER '" + dbUser + "'@'%' IDENTIFIED BY 'pa\\\"ss\\\\w\\'ord'");
        // The escaped underscore is literal, as a bare one would match any character in a grant;
        // the percent sign stays a wildcard.
        root.exec("GRANT ALL ON `qvtest\\_%`.* TO '" + dbUser + "'@'%'");
        mariadbtest::RawConnection raw(src.name);
        raw.exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(200))");
        raw.exec("INSERT INTO t VALUES (1, 'plain'), (2, 'it''s \"quoted\" \\\\ back'), (3, NULL), (4, 'ünïcödé')");
        agent = std::make_unique<Agent>(dir.file("agent.sock"));
        daemon = std::make_unique<Daemon>(dir);
        daemon->startWith(*agent);
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too; dbUser is then still empty and there is no user
        // to drop.
        if (!dbUser.empty()) {
            mariadbtest::RawConnection root("", true);
            root.exec("DROP USER IF EXISTS '" + dbUser + "'@'%'");
        }
    }
    json entry(const std::string& database)
    {
        const auto& s = mariadbtest::server();
        return {{"database", database}, {"user", dbUser}, {"password", "pa\"ss\\w'ord"}, {"host", s.host},
                {"port", s.port}};
    }
    json storage(const std::string& name)
    {
        json s = {{"type", GetParam()}, {"protocol", "local"}, {"path", store + "/" + GetParam()}, {"user", "root"},
                  {"password", "repo secret"}};
        // The init passes an empty name and so sends no "name" key at all.
        if (!name.empty())
            s["name"] = name;
        if (GetParam() == "tar")
            s["compress"] = true;
        return s;
    }
    // Without a final status this records a failure and returns a null value, whose "success" then
    // compares unequal to true and to false, so the caller's check fails as well.
    json run(const std::string& cmd, const json& data)
    {
        auto a = agent->runJob(cmd, data);
        if (!a) {
            ADD_FAILURE() << cmd << ": no final status\n" << daemon->console();
            return json();
        }
        return *a;
    }
    std::string content(const std::string& database)
    {
        mariadbtest::RawConnection raw(database);
        // CONCAT with a NULL argument is NULL, and GROUP_CONCAT skips NULLs: without IFNULL row 3
        // would vanish from the result. The ORDER BY makes two results comparable as text.
        return raw.value("SELECT GROUP_CONCAT(CONCAT(id, '=', IFNULL(v, 'NULL')) ORDER BY id SEPARATOR '|') FROM t");
    }

    testsupport::TempDir dir{"qvbmysql"};
    std::optional<PrivateTmp> tmp; // ends before dir, after everything else
    std::unique_ptr<ExtraAccounts> accounts;
    std::unique_ptr<Agent> agent;
    // Members are destroyed in reverse order, so the daemon goes before the agent it was started
    // with.
    std::unique_ptr<Daemon> daemon;
    mariadbtest::TestDatabase src, dst;
    std::string store, dbUser;
};

// The result becomes the end of the test's name, as in
// MariaDB/MySqlTarget.FailuresAndRefusals/tar, so a parameter may hold only characters googletest
// accepts there.
std::string channelName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(MariaDB, MySqlTarget, ::testing::Values("borg", "tar"), channelName);

TEST_P(MySqlTarget, BackupAndRestoreGiveAnEqualDatabase)
{
    auto before = workDirs();
    std::string cache = dir.file("cache");
    ASSERT_EQ(run("backup.init", {{"cacheBaseDir", cache}, {"storage", storage("")}})["success"], true);
    json b = run("backup.backup", {{"cacheBaseDir", cache},
                                   {"storage", storage("db1")},
                                   {"target", {{"type", "mysql"}, {"databases", {entry(src.name)}}}}});
    ASSERT_EQ(b["success"], true) << b.dump() << daemon->console();
    std::string name = b["name"];
    // Not a word of the request's secrets in the log.
    EXPECT_EQ(daemon->console().find("pa\\\"ss"), std::string::npos);

    json e = entry(src.name);
    // The entry still names the source as "database"; only this key sends the rows elsewhere,
    // leaving the source untouched for the comparison.
    e["target-database"] = dst.name;
    json r = run("backup.restore", {{"cacheBaseDir", cache},
                                    {"storage", storage(name)},
                                    {"target", {{"type", "mysql"}, {"databases", {e}}}}});
    ASSERT_EQ(r["success"], true) << r.dump() << daemon->console();
    EXPECT_EQ(content(dst.name), content(src.name));
    // Equality alone would also hold if both sides read back equally wrong, so the text expected
    // of rows 2 and 3 is spelled out.
    EXPECT_NE(content(dst.name).find("2=it's \"quoted\" \\ back|3=NULL"), std::string::npos) << content(dst.name);
    // Working directories and their option files are gone.
    EXPECT_EQ(workDirs(), before);
}

TEST_P(MySqlTarget, FailuresAndRefusals)
{
    std::string cache = dir.file("cache");
    ASSERT_EQ(run("backup.init", {{"cacheBaseDir", cache}, {"storage", storage("")}})["success"], true);
    auto before = workDirs();
    // Each bad entry is a valid one with a single change, so a failure can be put down to that
    // change.
    json lineBreak = entry(src.name);
    lineBreak["password"] = "two\nlines";
    json wrong = entry(src.name);
    wrong["password"] = "not it";
    json noPassword = entry(src.name);
    noPassword.erase("password");
    // The detail is matched as a part of the job's message. Entries are counted from 1 there: the
    // second case puts a valid entry first and expects "Entry 2".
    struct Case {
        const char* what;
        json databases;
        const char* detail;
    } cases[] = {
        {"line break in the password", json::array({lineBreak}), "Entry 1 of databases is invalid: Invalid line break"},
        {"second entry without password", json::array({entry(src.name), noPassword}),
         "Entry 2 of databases is invalid: Invalid JSON missing: '/password'"},
        {"database name like an option", json::array({entry("--help")}), "Entry 1 of databases is invalid"},
        {"wrong password", json::array({wrong}), "mysqldump process returned with status code 2"},
        {"no databases", json::object(), "Config is missing 'databases' or 'databases' is not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json a = run("backup.backup", {{"cacheBaseDir", cache},
                                       {"storage", storage("x")},
                                       {"target", {{"type", "mysql"}, {"databases", c.databases}}}});
        EXPECT_EQ(a["success"], false) << a.dump();
        EXPECT_NE(a.value("detail", "").find(c.detail), std::string::npos) << a.dump();
    }
    // Checked once after all the cases, so a directory left by any of them shows here.
    EXPECT_EQ(workDirs(), before);
}
