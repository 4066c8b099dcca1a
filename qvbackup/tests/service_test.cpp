// The service connection to the agent: the login, the job-list report, the
// commands no job serves, and requests refused before any job runs.

#include "BackupTest.h"

using namespace bktest;

namespace {

// Members are built in the order they are declared and destroyed in reverse, so the directory
// exists before the agent's socket path and the daemon need it, and outlives both. The daemon is
// started in the constructor's body, once every member stands; auth keeps what startWith returned
// for the login checks.
struct Running {
    Running() : agent(dir.file("agent.sock")), daemon(dir) { auth = daemon.startWith(agent); }
    testsupport::TempDir dir{"qvbackup"};
    Agent agent;
    Daemon daemon;
    json auth;
};

} // namespace

TEST(QvbackupService, LogsInAsBackupAndReportsItsJobs)
{
    Running r;
    // The whole object is compared, so a further member in the login data fails here just as a
    // missing one does.
    EXPECT_EQ(r.auth["data"], json({{"service", "backup"}}));
    EXPECT_EQ(r.auth["uid"], 0);
    // The predicate picks the report by event and command together. Without jobs its data must be
    // an empty array, not null.
    auto list = r.agent.expect([](const json& e) { return e["event"] == "packet" && e["cmd"] == "backup.status"; });
    ASSERT_TRUE(list) << r.daemon.console();
    EXPECT_EQ((*list)["data"], json::array());
}

TEST(QvbackupService, CommandsWithoutJobAreAnsweredAtOnce)
{
    Running r;
    for (const char* cmd : {"backup.check", "backup.list", "backup.purge", "backup.cancel", "backup.remove"}) {
        SCOPED_TRACE(cmd);
        // The storage holds nothing but a type, yet the answer expected is about the command and
        // not about missing members.
        auto a = r.agent.call(cmd, {{"storage", {{"type", "borg"}}}});
        // ASSERT leaves the test here, before the empty result would be dereferenced below.
        ASSERT_TRUE(a) << r.daemon.console();
        EXPECT_EQ((*a)["success"], false);
        EXPECT_EQ((*a)["running"], false);
        EXPECT_EQ((*a)["detail"], std::string(cmd) + " is not supported by this backup daemon");
    }
}

TEST(QvbackupService, RequestsItCannotUseAreRefused)
{
    Running r;
    // A real directory and a link that leads out of the base, for the path cases: "evil/cron.d"
    // has no ".." and is not absolute, so the link is the one thing wrong with it.
    testsupport::TempDir base{"qvbtarget"};
    ::mkdir(base.file("real").c_str(), 0755);
    (void)!::symlink("/etc", base.file("evil").c_str());
    json local = {{"type", "borg"}, {"protocol", "local"}, {"path", "/nonexistent/repo"}, {"name", "n"},
                  {"user", "root"}};
    json files = {{"type", "files"}, {"basepath", base.path()}, {"paths", {"real"}}};
    // Takes the document by value, so the shared request stays as it is and calls can be nested
    // for several changes. Assigning through a JSON pointer also creates what is absent:
    // "/storage/auth" is not in the local storage and is added by the ssh cases.
    auto with = [](json j, const std::string& ptr, json v) {
        j[json::json_pointer(ptr)] = std::move(v);
        return j;
    };
    json request = {{"cacheBaseDir", base.file("cache")}, {"storage", local}, {"target", files}};
    // detail is a part of the expected answer, not the whole text.
    struct Case {
        const char* what;
        const char* cmd;
        json data;
        const char* detail;
    } cases[] = {
        {"no storage", "backup.backup", json{{"cacheBaseDir", "/x"}, {"target", files}},
         "Invalid JSON missing: '/storage', '/storage/type'"},
        {"storage type in capitals", "backup.init", with(request, "/storage/type", "Borg"),
         "Unsupported storage.type received!"},
        {"target type misspelt", "backup.restore", with(request, "/target/type", "file"),
         "Unsupported target.type received!"},
        {"cache dir a number", "backup.delete", with(request, "/cacheBaseDir", 5), "type must be string, but is number"},
        {"mysql target without databases", "backup.backup", with(request, "/target/type", "mysql"),
         "Config is missing 'databases' or 'databases' is not an array"},
        {"tar storage of another protocol", "backup.init",
         with(with(request, "/storage/type", "tar"), "/storage/protocol", "sftp"),
         "Unknown storage protocol for tar supplied"},
        {"ssh without user", "backup.init", with(request, "/storage/protocol", "ssh/sftp"),
         "Invalid JSON missing: '/auth/user'"},
        {"ssh without key or password", "backup.init",
         with(with(with(request, "/storage/protocol", "ssh/sftp"), "/storage/auth", {{"user", "u"}}), "/storage/host",
              "h"),
         "Please specify at least one of '/auth/key' or '/auth/password'"},
        {"ssh host like an option", "backup.init",
         with(with(with(request, "/storage/protocol", "ssh/sftp"), "/storage/auth", {{"user", "u"}, {"password", "p"}}),
              "/storage/host", "-oProxyCommand=touch /tmp/x"),
         "Invalid storage host"},
        {"port as text", "backup.init",
         with(with(with(with(request, "/storage/protocol", "ssh/sftp"), "/storage/auth", {{"user", "u"}, {"password", "p"}}),
                   "/storage/host", "h"),
              "/storage/port", "22"),
         "type must be number, but is string"},
        {"restic without password", "backup.init", with(request, "/storage/type", "restic"),
         "Empty password not allowed for RESTIC"},
        {"unknown local user", "backup.init", with(request, "/storage/user", "no-such-user-here"), "user not found"},
        {"restore path with ..", "backup.restore", with(request, "/target/paths", {"real/../../etc"}),
         "it leaves the base directory"},
        {"restore path absolute", "backup.restore", with(request, "/target/paths", {"/etc"}),
         "absolute paths are not allowed"},
        {"restore through a symbolic link", "backup.restore", with(request, "/target/paths", {"evil/cron.d"}),
         "a symbolic link stands in the target"},
        {"backup path with ..", "backup.backup", with(request, "/target/paths", {".."}), "it leaves the base directory"},
        {"relative base path", "backup.backup", with(request, "/target/basepath", "home/u"),
         "an absolute path is required"},
        {"paths a string", "backup.backup", with(request, "/target/paths", "real"), "type must be array"},
    };
    // One daemon serves all the cases in turn, so a refusal must also leave it able to answer the
    // next request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = r.agent.call(c.cmd, c.data);
        ASSERT_TRUE(a) << r.daemon.console();
        EXPECT_EQ((*a)["success"], false) << a->dump();
        EXPECT_EQ((*a)["running"], false) << a->dump();
        EXPECT_NE((*a)["detail"].get<std::string>().find(c.detail), std::string::npos) << a->dump();
    }
}

TEST(QvbackupService, InterruptWithoutJobsEnds)
{
    Running r;
    // SIGINT's default action would end the process without the message checked next, so the
    // result and the message together show that the signal was handled. The console is read after
    // the wait, when the daemon has had its chance to write.
    EXPECT_EQ(r.daemon.signalAndWait(SIGINT), 0) << r.daemon.console();
    EXPECT_NE(r.daemon.console().find("Got INT signal, shutting down gracefully"), std::string::npos);
}
