// Command-line sessions on real control-protocol connections: UNIX-socket
// peers whose credentials the kernel reports (this process as root, and a
// child process that has become another user), and a TCP peer like a remote
// agent, with the shell-user mapping in the panel database on SQLite and
// MariaDB.

#include "SessionServer.h"

#include "server/Session/CliSession.h"

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Socket.h"

#include "libtessel/Util/I18n.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sessiontest;
using nlohmann::json;

namespace {

std::vector<unsigned char> packet(const std::string& cmd, const std::string& data)
{
    std::vector<unsigned char> p = {0x0C, 0};
    auto put = [&](uint64_t v, int width) {
        for (int i = 0; i < width; i++)
            p.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put(cmd.size(), 2);
    put(data.size(), 4);
    put(7, 4);
    p.push_back(0x02);
    put(0, 3);
    p.insert(p.end(), cmd.begin(), cmd.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

struct Outcome {
    int status = 0; // 0 success
    std::string detail;
    uint32_t customer = 0, user = 0;
    std::string name, tz, lang;
};

} // namespace

class CliSessions : public SessionDb {
protected:
    void SetUp() override
    {
        SessionDb::SetUp();
        QvcpConnection::init(server->loop);
        manager = std::make_unique<ConnectionManager>(&server->loop);
        const char* rows[] = {
            "INSERT INTO HOSTINGPLANS (HP_ID, HP_SHELLACCESS) VALUES (1, 2)",
            "INSERT INTO HOSTINGPLANS (HP_ID, HP_SHELLACCESS) VALUES (2, 1)",
            // contract, customer, own shell access, plan
            "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SHELLACCESS, HC_PLANID) "
            "VALUES (100, 3, 'c1', 2, NULL)",
            "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SHELLACCESS, HC_PLANID) "
            "VALUES (101, 3, 'c2', 1, 1)",
            "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SHELLACCESS, HC_PLANID) "
            "VALUES (102, 5, 'c3', NULL, 1)",
            "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SHELLACCESS, HC_PLANID) "
            "VALUES (103, 5, 'c4', 3, 2)",
            "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SHELLACCESS, HC_PLANID) "
            "VALUES (104, 4, 'c5', 2, NULL)",
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'web1', 0)",
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (101, 'web2', 0)",
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (102, 'web3', 0)",
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (103, 'web4', 0)",
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'ftp1', 1)",
            // Customer 4 has no main user.
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (104, 'web5', 0)",
            // The account of the unprivileged child below.
            "INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE) VALUES (100, 'nobody', 0)",
            "UPDATE USERS SET U_TIMEZONE=(SELECT TZ_ID FROM TIMEZONES WHERE TZ_NAME='Asia/Tokyo'), U_LANGUAGE='de' WHERE U_ID=4",
        };
        for (const char* sql : rows)
            exec(sql);
        I18n::addLanguage("de");
        I18n::addLanguage("fr");
    }
    void TearDown() override
    {
        manager.reset();
        SessionDb::TearDown();
    }

    // One request on a connection over the descriptor; the session is made
    // the way the factory makes it.
    Outcome run(int fd, const json& data)
    {
        auto* c = new QvcpConnection(manager.get(), Socket(server->loop, fd));
        manager->registerConnection(c);
        Outcome out;
        c->setRequestCompleteCb([&](QvcpRequest& r) {
            r.getDataJson();
            try {
                AuthSession* s = AuthSession::check(r);
                out.customer = s->getCustomerId();
                out.user = s->getUserId();
                out.name = s->getUserName();
                out.tz = s->getTimeZone();
                out.lang = s->getLanguage();
            } catch (const Qvcp::exception& e) {
                out.status = static_cast<int>(e.status());
                out.detail = e.what();
            }
            c->finish(r);
        });
        auto p = packet("cli.test", data.dump());
        c->ioRead(p.data(), p.size(), false);
        c->shutdown();
        return out;
    }
    Outcome local(const json& data)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        Outcome o = run(fds[0], data);
        ::close(fds[1]);
        return o;
    }

    std::unique_ptr<ConnectionManager> manager;
};

TEST_P(CliSessions, ShellUsersOfTheLocalAgentTable)
{
    ASSERT_EQ(::geteuid(), 0u) << "the local agent runs as root";
    struct Case {
        json data;
        int status;
        const char* detail;
        uint32_t customer, user;
        const char* name;
    } cases[] = {
        {{{"username", "root"}}, 0, "", 1, 1, "admin"},
        {{{"username", "web1"}, {"groupname", "web1"}, {"pid", "12"}}, 0, "", 3, 4, "c200"},
        // Shell access 1 on the contract, 2 on its plan.
        {{{"username", "web2"}}, 0, "", 3, 4, "c200"},
        // No own value, the plan's 2.
        {{{"username", "web3"}}, 0, "", 5, 7, "c400"},
        // 3 on the contract, 1 on the plan.
        {{{"username", "web4"}}, 401, "Invalid Shell user", 0, 0, ""},
        // Not a system account.
        {{{"username", "ftp1"}}, 401, "Invalid Shell user", 0, 0, ""},
        {{{"username", "web5"}}, 401, "Invalid Shell user", 0, 0, ""},
        {{{"username", ""}}, 401, "Invalid Shell user", 0, 0, ""},
        {{{"username", "nosuch\x01"}}, 401, "Invalid Shell user", 0, 0, ""},
        {{{"groupname", "root"}}, 400, "username missing", 0, 0, ""},
        {{{"username", 0}}, 400, "username missing", 0, 0, ""},
    };
    for (const auto& c : cases) {
        Outcome o = local(c.data);
        EXPECT_EQ(o.status, c.status) << c.data.dump();
        EXPECT_EQ(o.detail, c.detail) << c.data.dump();
        EXPECT_EQ(o.customer, c.customer) << c.data.dump();
        EXPECT_EQ(o.user, c.user) << c.data.dump();
        EXPECT_EQ(o.name, c.name) << c.data.dump();
    }
}

TEST_P(CliSessions, ContractWithoutPlanNeedsNoPlanRows)
{
    exec("DELETE FROM HOSTINGCONTRACTS WHERE HC_PLANID IS NOT NULL");
    exec("DELETE FROM HOSTINGPLANS");
    Outcome o = local({{"username", "web1"}});
    EXPECT_EQ(o.status, 0) << o.detail;
    EXPECT_EQ(o.user, 4u);
}

TEST_P(CliSessions, LanguageTimeZoneAndSalt)
{
    Outcome o = local({{"username", "web1"}});
    EXPECT_EQ(o.tz, "Asia/Tokyo");
    EXPECT_EQ(o.lang, "de");
    o = local({{"username", "web1"}, {"lang", "fr"}});
    EXPECT_EQ(o.lang, "fr");
    exec("UPDATE USERS SET U_TIMEZONE=NULL WHERE U_ID=1");
    o = local({{"username", "root"}});
    EXPECT_EQ(o.tz, "Europe/Berlin");
}

TEST_P(CliSessions, MaintenanceModeAdmitsAdministratorsOnly)
{
    exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '1')");
    Outcome o = local({{"username", "web1"}});
    EXPECT_EQ(o.status, 503);
    EXPECT_EQ(o.detail, "Maintenance mode - login only allowed for administrators");
    EXPECT_EQ(local({{"username", "root"}}).status, 0);
}

TEST_P(CliSessions, RemoteAgentConnectionIsRefusedWhateverItNames)
{
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    for (const char* name : {"root", "web1"}) {
        int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(sfd, 0);
        Outcome o = run(sfd, {{"username", name}});
        EXPECT_EQ(o.status, 401) << name;
        EXPECT_EQ(o.detail, "Command line only on the local connection") << name;
        EXPECT_EQ(o.user, 0u);
        ::close(cfd);
    }
    ::close(lfd);
}

TEST_P(CliSessions, UnprivilegedLocalPeerIsOnlyItself)
{
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    testsupport::TempDir dir;
    const std::string path = dir.file("cli.sock");
    for (const char* claimed : {"nobody", "root", "web1"}) {
        int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::chmod(path.c_str(), 0777);
        ::chmod(dir.path().c_str(), 0755);
        ASSERT_EQ(::listen(lfd, 1), 0);
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        pid_t child = ::fork();
        if (child == 0) {
            // The kernel records the credentials at connect time.
            ::close(gate[1]);
            if (::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                ::_exit(3);
            char b;
            (void)!::read(gate[0], &b, 1);
            ::_exit(0);
        }
        ::close(gate[0]);
        int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(sfd, 0);
        Outcome o = run(sfd, {{"username", claimed}});
        ::close(gate[1]);
        int st = 0;
        ::waitpid(child, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        ::close(lfd);
        if (std::string(claimed) == "nobody") {
            EXPECT_EQ(o.status, 0) << o.detail;
            EXPECT_EQ(o.user, 4u);
        } else {
            EXPECT_EQ(o.status, 401) << claimed;
            EXPECT_EQ(o.detail, "Invalid Shell user") << claimed;
            EXPECT_EQ(o.user, 0u) << claimed;
        }
    }
}

QV_SESSION_BACKENDS(CliSessions);
