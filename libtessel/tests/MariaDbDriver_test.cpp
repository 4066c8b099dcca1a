// The MySQL/MariaDB driver: its pieces that need no server, and the driver
// against the private test server (connects, translations, lost connections).

#include "DbTestSupport.h"
#include "MariaDbTestServer.h"
#include "mysql_support.h"

#include "libtessel/DB/DbHosts.h"
#include "libtessel/DB/db.h"
#include "libtessel/DB/db_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace mariadbdriver_test {

namespace {

using mariadbtest::RawConnection;
using mariadbtest::TestDatabase;

// --- without a server --------------------------------------------------------

struct OptionCase {
    // Printed with each expectation, because the generated test names carry just the index of the
    // case ("case0", "case1").
    const char* description;
    const char* options;
    const char* error; // null: accepted
};

// Adds nothing to gtest's base class; its name ties the TEST_P body to the table that instantiates
// it.
class MariaDbOptions : public ::testing::TestWithParam<OptionCase> {};

// Calls the option parser directly, so no driver is loaded and no server is needed. The options
// object and the error string are fresh for each case, so nothing carries over from the case
// before.
TEST_P(MariaDbOptions, RefusedOrAccepted)
{
    const OptionCase& c = GetParam();
    qvmysql::ConnectOptions opt;
    std::string error;
    bool ok = qvmysql::parseOptions(c.options, opt, error);
    if (c.error) {
        EXPECT_FALSE(ok) << c.description;
        // Compared as a whole string: changing the wording of a refusal in the parser means
        // changing the table too.
        EXPECT_EQ(error, c.error) << c.description;
    } else {
        EXPECT_TRUE(ok) << c.description << ": " << error;
    }
}

// The three port refusals take two paths. "99999" is a number outside the range, so the message
// states the range; "33a" and "-1" hold a character that is no digit, so they are refused as not
// being a number. In "tls,cache=1" the known first item does not save the string, and the message
// quotes the unknown item with its value.
INSTANTIATE_TEST_SUITE_P(
    Table, MariaDbOptions,
    ::testing::Values(
        OptionCase{"port above 65535", "port=99999", "invalid value '99999' for option 'port' (allowed: 0-65535)"},
        OptionCase{"port with a letter", "port=33a", "invalid value '33a' for option 'port' (number expected)"},
        OptionCase{"negative port", "port=-1", "invalid value '-1' for option 'port' (number expected)"},
        OptionCase{"unknown item", "tls,cache=1", "unknown/unsupported option: 'cache=1'"},
        OptionCase{"charset that would leave its quotes in SQL", "charset=utf8' COLLATE x",
                   "invalid value 'utf8' COLLATE x' for option 'charset'"},
        OptionCase{"empty items and empty values", ",,socket=,charset=,auth-plugin=,", nullptr},
        OptionCase{"everything known", "auth-plugin=ed25519,charset=latin1,collation=latin1_swedish_ci,socket=/s,"
                                       "port=3306,no-secure-auth,strict-mode,tls,tls-verify-server",
                   nullptr}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return "case" + std::to_string(info.index); });

// A plain TEST may share its name with the parameterized suite, since gtest registers the latter
// as Table/MariaDbOptions. The string has no bare "tls" item, so opt.tls can become true just
// through tls-verify-server.
TEST(MariaDbOptions, LaterItemsWinAndVerifyImpliesTls)
{
    qvmysql::ConnectOptions opt;
    std::string error;
    ASSERT_TRUE(qvmysql::parseOptions("charset=utf8,port=1,charset=latin1,port=0,tls-verify-server", opt, error));
    EXPECT_EQ(opt.charset, "latin1");
    // port=0 replaces the earlier port=1, so a given zero is stored like other values and is not
    // taken for "not given".
    EXPECT_EQ(opt.port, 0u);
    EXPECT_TRUE(opt.tls);
    EXPECT_TRUE(opt.tlsVerify);
}

struct HostCase {
    const char* description;
    const char* hosts;
    // An empty string is not the same as null here: "  " is accepted and gives a list without
    // hosts, while null means that the parser must refuse the input.
    const char* servers; // "host:port|..." (port 0: the options' port); null: refused
    const char* error;   // the refusal's text when servers is null
};

class MariaDbHosts : public ::testing::TestWithParam<HostCase> {};

// Accepted lists are joined into one text and compared once, which checks the hosts, their ports,
// their number and their order together.
TEST_P(MariaDbHosts, ListedOrRefused)
{
    const HostCase& c = GetParam();
    std::vector<DB::HostPort> hosts;
    std::string error;
    bool ok = DB::parseHostList(c.hosts, hosts, error);
    if (!c.servers) {
        EXPECT_FALSE(ok) << c.description;
        EXPECT_EQ(error, c.error) << c.description;
        // A refusal must leave the list empty even when earlier items were good: "g1,g2:0" has a
        // valid g1, but a caller must not be able to connect with half a list.
        EXPECT_TRUE(hosts.empty()) << c.description;
        return;
    }
    ASSERT_TRUE(ok) << c.description << ": " << error;
    // Hosts are stored without brackets, so the joined text has to be read from its last colon:
    // "[fd00::2]:3307" shows up as "fd00::2:3307", which is host fd00::2 with port 3307.
    std::string got;
    for (const auto& h : hosts)
        got += (got.empty() ? "" : "|") + h.host + ":" + std::to_string(h.port);
    EXPECT_EQ(got, c.servers) << c.description;
}

// Port 0 in a result means that the item named no port, so a written ":0" is refused and cannot be
// mistaken for it. Without brackets, text with several colons is read as one address: "fd00::2"
// gives that host and port 0. "[fd00:82]" has two groups and no "::", and "1:2:3:4:5:6:7:8:9" has
// nine groups where IPv6 has eight, so both are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, MariaDbHosts,
    ::testing::Values(
        HostCase{"one name", "db.example.net", "db.example.net:0", nullptr},
        // One item reads as an item of a list does.
        HostCase{"one name with its port", "localhost:3306", "localhost:3306", nullptr},
        HostCase{"one address with its port", " 10.0.0.1:3307 ", "10.0.0.1:3307", nullptr},
        HostCase{"one IPv6 address in brackets", "[fd00::2]:3307", "fd00::2:3307", nullptr},
        HostCase{"one IPv6 address without brackets", "fd00::2", "fd00::2:0", nullptr},
        HostCase{"nothing but spaces", "  ", "", nullptr},
        HostCase{"one bad item", "db;host", nullptr, "invalid database host 'db;host' (a host name or an address is expected)"},
        HostCase{"one port zero", "db:0", nullptr, "invalid database host 'db:0' (port 1-65535 expected)"},
        HostCase{"hex digits and a colon in brackets", "[fd00:82]", nullptr,
                 "invalid database host '[fd00:82]' (not an IPv6 address)"},
        HostCase{"hex digits and colons in a list", "g1,[fd00:82]:3306", nullptr,
                 "invalid database host '[fd00:82]:3306' (not an IPv6 address)"},
        HostCase{"too many groups without brackets", "1:2:3:4:5:6:7:8:9", nullptr,
                 "invalid database host '1:2:3:4:5:6:7:8:9' (not an IPv6 address)"},
        HostCase{"names in order", "g1,g2,g3", "g1:0|g2:0|g3:0", nullptr},
        HostCase{"ports and addresses", "10.0.0.1:3306,[fd00::2]:3307,[::1],db_2.local",
                 "10.0.0.1:3306|fd00::2:3307|::1:0|db_2.local:0", nullptr},
        HostCase{"spaces around items", " g1 ,\tg2:3307 ", "g1:0|g2:3307", nullptr},
        HostCase{"an empty item inside", "g1,,g2", nullptr, "invalid database host list 'g1,,g2' (empty item)"},
        HostCase{"a trailing comma", "g1,", nullptr, "invalid database host list 'g1,' (empty item)"},
        HostCase{"only spaces between commas", "g1, ,g2", nullptr, "invalid database host list 'g1, ,g2' (empty item)"},
        HostCase{"a space inside a name", "g1,g 2", nullptr,
                 "invalid database host 'g 2' (a host name or an address is expected)"},
        HostCase{"port zero", "g1,g2:0", nullptr, "invalid database host 'g2:0' (port 1-65535 expected)"},
        HostCase{"port too big", "g1,g2:65536", nullptr, "invalid database host 'g2:65536' (port 1-65535 expected)"},
        HostCase{"port with a letter", "g1,g2:33a", nullptr, "invalid database host 'g2:33a' (port 1-65535 expected)"},
        HostCase{"port missing", "g1,g2:", nullptr, "invalid database host 'g2:' (port missing after ':')"},
        HostCase{"an IPv6 address without its bracket", "g1,[fd00::2", nullptr,
                 "invalid database host '[fd00::2' (']' missing)"},
        HostCase{"something after the bracket", "g1,[::1]x", nullptr, "invalid database host '[::1]x'"},
        HostCase{"a name in brackets", "g1,[g2]", nullptr, "invalid database host '[g2]' (not an IPv6 address)"},
        HostCase{"SQL after a name", "g1,g2;DROP DATABASE qv", nullptr,
                 "invalid database host 'g2;DROP DATABASE qv' (a host name or an address is expected)"},
        HostCase{"a socket path", "g1,/tmp/listener.sock", nullptr,
                 "invalid database host '/tmp/listener.sock' (a host name or an address is expected)"},
        HostCase{"an option-like name", "g1,-oProxy=x", nullptr,
                 "invalid database host '-oProxy=x' (a host name or an address is expected)"},
        HostCase{"a newline", "g1,g2\nbind-address=0", nullptr,
                 "invalid database host 'g2\nbind-address=0' (a host name or an address is expected)"},
        HostCase{"empty labels", "g1,a..b", nullptr, "invalid database host 'a..b' (a host name or an address is expected)"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return "case" + std::to_string(info.index); });

// The bad item is 5001 characters long, yet the whole message must stay below 200 while still
// showing how the item begins.
TEST(MariaDbHosts, RefusalShowsALongValueCutShort)
{
    std::string hosts = "g1," + std::string(5000, 'x') + "!";
    std::vector<DB::HostPort> out;
    std::string error;
    ASSERT_FALSE(DB::parseHostList(hosts.c_str(), out, error));
    EXPECT_LT(error.size(), 200u) << error;
    // rfind with position 0 can match at the start and nowhere else, which makes it a "starts
    // with" test.
    EXPECT_EQ(error.rfind("invalid database host 'xxxx", 0), 0u) << error;
}

// A null host string succeeds and gives an empty list. The list goes in with a stale entry, so the
// test fails if the parser merely returns early without clearing its output.
TEST(MariaDbHosts, NoHostIsNoList)
{
    std::vector<DB::HostPort> out{{"stale", 1}};
    std::string error;
    ASSERT_TRUE(DB::parseHostList(nullptr, out, error));
    EXPECT_TRUE(out.empty());
}

// Both limits are inclusive: 100808 passes, and so does 100808 + 1000 = 101808, while one step
// beyond either end is refused. The same error string serves all four calls, so the last
// comparison also shows that a new refusal replaces the old text and is not appended to it.
TEST(MariaDbClientVersion, AcceptedRange)
{
    std::string error;
    EXPECT_FALSE(qvmysql::checkClientVersion(100807, error));
    EXPECT_EQ(error, "Invalid MySQL client (libmariadb.so): got version 100807, expected at least version 100808");
    EXPECT_TRUE(qvmysql::checkClientVersion(100808, error));
    EXPECT_TRUE(qvmysql::checkClientVersion(101808, error));
    EXPECT_FALSE(qvmysql::checkClientVersion(101809, error));
    EXPECT_EQ(error, "Invalid MySQL client (libmariadb.so): got version 101809, expected version 100808 (+/- 1000)");
}

struct DecimalCase {
    const char* text;
    // The number of decimals asked for; -1 takes it from the text, so "1.5" gives one decimal and
    // "12" gives none.
    int scale;
    // The number without its decimal point: 1235 with outScale 2 stands for 12.35.
    int64_t value;
    int8_t outScale;
    int rc;
};

// At scale 2, "12.345" drops its last 5 and rounds 12.34 up to 12.35, stored as 1235. Missing
// decimals are filled with zeros, so "7" at scale 3 becomes 7000. Text such as "1.2x" fails as a
// whole instead of giving the digits before the x, and a failure returns value 0 and scale 0.
TEST(MariaDbDecimal, ParseTable)
{
    const DecimalCase cases[] = {
        {"12.345", 2, 1235, 2, 0},   // rounds half away from zero
        {"-12.345", 2, -1235, 2, 0},
        {"0.5", 1, 5, 1, 0},
        {"-0.5", 1, -5, 1, 0},       // the sign of a zero integer part is kept
        {"1.25", 1, 13, 1, 0},
        {"7", 3, 7000, 3, 0},
        {"1.5", -1, 15, 1, 0},       // scale from the text
        {"12", -1, 12, 0, 0},
        {"1.2x", 2, 0, 0, -1},
        {"abc", 2, 0, 0, -1},
        {"", 2, 0, 0, -1},
    };
    for (const DecimalCase& c : cases) {
        int rc = 0;
        DB_DECIMAL d = qvmysql::parseDecimal(c.text, c.scale, &rc);
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(d.value, c.value) << c.text;
        EXPECT_EQ(d.scale, c.outScale) << c.text;
    }
    // Starts at 1, so the test sees that a success writes 0 as well. A null text is a valid zero
    // whose scale is 0 although 2 was asked for, whereas the empty text in the table is an error.
    int rc = 1;
    DB_DECIMAL d = qvmysql::parseDecimal(nullptr, 2, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(d.value, 0);
    EXPECT_EQ(d.scale, 0);
}

// For -50 at scale 2 the integer part is -50 / 100 = 0, which carries no sign, so the minus has to
// be written separately. 7 at scale 3 needs zeros in front of its digit to become 0.007.
TEST(MariaDbDecimal, FormatKeepsTheSignBelowOne)
{
    EXPECT_EQ(qvmysql::formatDecimal(DB_DECIMAL{-50, 2}), "-0.50");
    EXPECT_EQ(qvmysql::formatDecimal(DB_DECIMAL{12345, 2}), "123.45");
    EXPECT_EQ(qvmysql::formatDecimal(DB_DECIMAL{7, 3}), "0.007");
    EXPECT_EQ(qvmysql::formatDecimal(DB_DECIMAL{5, 0}), "5");
    // INT64_MIN has no positive counterpart in int64_t, so a formatter that negates the value
    // first would overflow on it.
    EXPECT_EQ(qvmysql::formatDecimal(DB_DECIMAL{INT64_MIN, 0}), "-9223372036854775808");
}

// The literal is appended with a leading space, which the expected text includes. In the C++
// source "a\\b" is one backslash and the four expected ones are two, so the backslash is doubled
// just as the quote is.
TEST(MariaDbLiteral, QuotesAndBackslashesDoubled)
{
    std::string out;
    qvmysql::appendLiteral(out, "it's a\\b");
    EXPECT_EQ(out, " 'it''s a\\\\b'");
}

// A listening Unix socket at path, owned by uid.
void makeSocket(const std::string& path, uid_t uid)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because strcpy below also writes the terminating zero into sun_path.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    // The entry made by bind stays in the file system after the descriptor is closed. Nothing
    // answers on these sockets, so the cases below depend on an entry's type and owner and not on
    // a successful connect.
    close(fd);
    // A group of -1 leaves the group unchanged.
    ASSERT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << strerror(errno);
}

TEST(MariaDbSocket, OnlyRootOrServerOwnedCandidates)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a socket to another user needs root";
    testsupport::TempDir tmp("qvsock");
    const std::string& dir = tmp.path();
    // Plain user numbers: chown accepts them without an account of that number existing.
    const uid_t stranger = 65534, server = 4242;
    std::string foreign = dir + "/foreign.sock", mine = dir + "/server.sock", rootSock = dir + "/root.sock",
                plain = dir + "/file.sock";
    makeSocket(foreign, stranger);
    makeSocket(mine, server);
    makeSocket(rootSock, 0);
    // Created by root, so this file has an acceptable owner and can be passed over just for not
    // being a socket.
    FILE* f = fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    // A socket of another user is passed over even when it comes first.
    EXPECT_EQ(qvmysql::chooseSocket({dir + "/missing.sock", foreign, plain, mine, rootSock}, server), mine);
    // With no socket of the server's own user in the list, one owned by root is accepted.
    EXPECT_EQ(qvmysql::chooseSocket({foreign, rootSock}, server), rootSock);
    // No acceptable candidate gives an empty string, and so does an empty list.
    EXPECT_EQ(qvmysql::chooseSocket({foreign, plain}, server), "");
    EXPECT_EQ(qvmysql::chooseSocket({}, server), "");
}

// --- against the server --------------------------------------------------------

using dbtest::Conn;
using dbtest::Drv;
using dbtest::errorOf;
using dbtest::Stmt;

using dbtest::driverlog::logged;

// Gives each test a database, the loaded driver and one open connection over the socket. Further
// connections made with connect() use the same driver and database, so two connections of a test
// see each other's committed rows.
class MariaDbServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* error = nullptr;
        drv.reset(db_drv_load("MySQL", QV_DB_DRIVER_BUILD_DIR, &error));
        ASSERT_NE(drv, nullptr) << (error ? error : "");
        // Installed before the first connection, so that logged() can find what the driver reports
        // from the start.
        db_drv_set_log_fn(drv.get(), dbtest::driverlog::collect);
        // Thread set-up comes before the first connection and is paired with the cleanup in
        // TearDown. Threads started by the tests that use connections make the same pair of calls
        // for themselves.
        ASSERT_EQ(db_drv_thread_init(drv.get()), 0);
        conn = connect(TestDatabase::socketOptions());
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override
    {
        // The connection is closed while the thread is still initialized for the driver. The check
        // below is needed because gtest runs TearDown even when SetUp stopped at a failed
        // assertion, for instance because the driver did not load.
        conn.reset();
        if (drv)
            db_drv_thread_cleanup(drv.get());
    }

    // Without a host the options have to say where the server is, as socketOptions() does. A
    // failure is recorded but does not end the test, and the result is then null, so a caller that
    // goes on to use it should assert it first. Tests that expect a refusal call db_connect
    // themselves.
    Conn connect(const std::string& options, const char* host = nullptr)
    {
        const auto& s = mariadbtest::server();
        DB_CONN* c = db_connect(drv.get(), host, db.name.c_str(), s.user.c_str(),
                                s.password.c_str(), options.c_str());
        EXPECT_NE(c, nullptr) << db_drv_error(drv.get());
        return Conn(c);
    }

    // Runs portable SQL through the driver's translation; for the server's own SQL the tests use
    // passthrough statements or a RawConnection. A failed ASSERT here leaves this helper and not
    // the calling test.
    void exec(const std::string& sql)
    {
        Stmt s(db_prepare(conn.get(), sql.c_str()));
        ASSERT_NE(s, nullptr) << sql << ": " << errorOf(conn.get());
        ASSERT_EQ(db_execute(s.get()), 0) << sql << ": " << errorOf(conn.get());
    }

    // The first column of the first row as text; native SQL of the server
    // with native set.
    std::string value(DB_CONN* c, const std::string& sql, bool native = false)
    {
        Stmt s(native ? db_prepare_passthrough(c, "mysql", sql.c_str(), 0) : db_prepare(c, sql.c_str()));
        EXPECT_NE(s, nullptr) << sql << ": " << errorOf(c);
        // ADD_FAILURE with a return takes the place of ASSERT, which gtest permits just in
        // functions returning void.
        if (!s || db_execute(s.get()) != 0) {
            ADD_FAILURE() << sql << ": " << errorOf(c);
            return "";
        }
        DB_ROW* row = nullptr;
        EXPECT_EQ(db_fetchrow(s.get(), &row), 0) << errorOf(c);
        // The pointer is turned into a std::string before the statement is destroyed at the end of
        // the function, so the caller keeps text that does not depend on the row. A null column
        // and a missing row both come back as "NULL".
        const char* v = row ? db_col_get_string_idx(row, 0) : nullptr;
        return v ? v : "NULL";
    }

    // The server's number for this session. KILL needs it, and a different number later shows that
    // the driver has reconnected. The query is itself a command, so on a lost connection it can
    // cause that reconnect.
    unsigned long connectionId(DB_CONN* c)
    {
        Stmt s(db_prepare_passthrough(c, "mysql", "SELECT CONNECTION_ID()", 0));
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(db_execute(s.get()), 0) << errorOf(c);
        DB_ROW* row = nullptr;
        EXPECT_EQ(db_fetchrow(s.get(), &row), 0);
        return row ? static_cast<unsigned long>(db_col_get_uint64_idx(row, 0)) : 0;
    }

    // Kills the connection from another one and waits until the end of it
    // has reached the victim's socket, so that the victim's next command
    // meets a closed connection, not a race.
    void killAndAwait(DB_CONN* victim)
    {
        // Asked before the descriptor is fetched: if this query had to reconnect, a descriptor
        // taken earlier would belong to the old socket.
        unsigned long id = connectionId(victim);
        int fd = -1;
        ASSERT_EQ(mariadb_get_infov(static_cast<MYSQL*>(victim->handle), MARIADB_CONNECTION_SOCKET, &fd), 0);
        // Root may end connections of every account (the test user over TCP
        // is another account than over the socket).
        RawConnection killer("", true);
        killer.exec("KILL " + std::to_string(id));
        // POLLRDHUP reports that the other side has closed its end. Waiting for readable data
        // instead could end as soon as some bytes arrive. Polling reads nothing, so the client
        // library's own view of the connection is left untouched.
        pollfd p{fd, POLLRDHUP, 0};
        // poll takes milliseconds and returns 0 when the time runs out, so 1 means that the close
        // has arrived.
        ASSERT_EQ(poll(&p, 1, static_cast<int>(testsupport::kWaitSeconds * 1000)), 1) << "the server did not close the killed connection";
    }

    TestDatabase db;
    Drv drv;
    Conn conn;
};

TEST_F(MariaDbServer, DriverDescribesItself)
{
    EXPECT_STREQ(db_drv_get_name(drv.get()), "MySQL");
    EXPECT_STREQ(db_drv_get_software(drv.get()), "MariaDB Connector/C");
    EXPECT_STRNE(db_drv_get_version(drv.get()), "");
    EXPECT_STREQ(drv->key, "mysql");
    EXPECT_GE(db_get_server_info_int(conn.get()), 100808ul);
    EXPECT_NE(std::string(db_get_server_info(conn.get())).find("MariaDB"), std::string::npos);
}

// The copy needs the file name db_mysqlcopy.so because the loader is asked for "mysqlcopy", just
// as "MySQL" loads db_mysql.so. The error must name the full path in the temporary directory,
// which shows where the library was looked for.
TEST_F(MariaDbServer, ClientLibraryMissingFromTheDirectory)
{
    // A copy of the module under another name, alone in a directory: its
    // client library is looked for next to it and only there.
    testsupport::TempDir tmp("qvdrv");
    const std::string& dir = tmp.path();
    std::filesystem::copy_file(std::string(QV_DB_DRIVER_BUILD_DIR) + "/db_mysql.so", dir + "/db_mysqlcopy.so");
    const char* error = nullptr;
    DB_DRV* copy = db_drv_load("mysqlcopy", dir.c_str(), &error);
    EXPECT_EQ(copy, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(dir + "/libmariadb.so"), std::string::npos) << error;
    db_drv_unload(copy);
}

TEST_F(MariaDbServer, LoginOverTcpAndSocket)
{
    Conn tcp = connect(TestDatabase::tcpOptions(), "127.0.0.1");
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(value(tcp.get(), "SELECT 1 AS one FROM dual"), "1");

    const auto& s = mariadbtest::server();
    // Called directly, since connect() would record the expected null as a failure. There is no
    // connection to ask for the reason, so the error is read from the driver.
    DB_CONN* refused = db_connect(drv.get(), "127.0.0.1", db.name.c_str(), s.user.c_str(), "wrong password",
                                  TestDatabase::tcpOptions().c_str());
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(std::string(db_drv_error(drv.get())).find("Access denied for user 'qvtest'"), std::string::npos)
        << db_drv_error(drv.get());
}

// The text is the one parseOptions gives for the same input, so the driver passes the parser's
// refusal on unchanged.
TEST_F(MariaDbServer, OptionErrorFailsBeforeConnecting)
{
    const auto& s = mariadbtest::server();
    DB_CONN* c = db_connect(drv.get(), nullptr, db.name.c_str(), s.user.c_str(), s.password.c_str(), "port=99999");
    EXPECT_EQ(c, nullptr);
    EXPECT_STREQ(db_drv_error(drv.get()), "invalid value '99999' for option 'port' (allowed: 0-65535)");
}

struct Translation {
    const char* portable;
    const char* mysql;
};

// db_translate gets the driver and no connection, so it cannot look at existing tables: IF NOT
// EXISTS is simply dropped here, and the next test covers the check that a connection adds. The
// comparison is exact down to the spaces, as in "CONCAT( a,  b )".
TEST_F(MariaDbServer, Translations)
{
    const Translation cases[] = {
        {"SELECT a || b FROM t", "SELECT CONCAT( a,  b ) FROM t"},
        // The dialect's \' is a quote; other backslashes stay as they are.
        {"SELECT a FROM t WHERE b = 'a\\b' OR b = 'it\\'s'", "SELECT a FROM t WHERE b = 'a\\\\b' OR b = 'it''s'"},
        {"SELECT a FROM t WHERE b LIKE :1", "SELECT a FROM t WHERE b LIKE ?"},
        {"CREATE TABLE t (id INTEGER)",
         "CREATE TABLE t ( id INTEGER) ENGINE=InnoDB CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci ROW_FORMAT DYNAMIC"},
        {"CREATE UNIQUE INDEX IF NOT EXISTS i ON t (a)", "CREATE UNIQUE INDEX i ON t ( a)"},
        // The table's collation already compares without case.
        {"CREATE INDEX i ON t (a, b COLLATE NOCASE)", "CREATE INDEX i ON t ( a, b)"},
    };
    for (const Translation& c : cases) {
        char* out = nullptr;
        int rc = db_translate(drv.get(), c.portable, &out);
        ASSERT_EQ(rc, 0) << c.portable;
        EXPECT_STREQ(out, c.mysql) << c.portable;
        // The translated text is allocated for the caller, who releases it with free.
        free(out);
    }
}

TEST_F(MariaDbServer, ExistingIndexBecomesANoOp)
{
    exec("CREATE TABLE t (a INTEGER, b INTEGER)");
    exec("CREATE UNIQUE INDEX IF NOT EXISTS t_a ON t (a)");
    // The check runs when a connection prepares the text, so a second
    // connection sees the index.
    Conn second = connect(TestDatabase::socketOptions());
    Stmt again(db_prepare(second.get(), "CREATE UNIQUE INDEX IF NOT EXISTS t_a ON t (a)"));
    ASSERT_NE(again, nullptr) << errorOf(second.get());
    // A statement the server accepts and that changes nothing, so callers can execute the result
    // as usual without knowing that the index was there.
    EXPECT_STREQ(db_get_sql(again.get()), "DO 0");
    EXPECT_EQ(db_execute(again.get()), 0) << errorOf(second.get());
    // The same form of statement for an index that does not exist is still a real CREATE, so the
    // no-op above came from the index and not from the wording.
    Stmt other(db_prepare(second.get(), "CREATE UNIQUE INDEX IF NOT EXISTS t_b ON t (b)"));
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(db_get_sql(other.get()), "CREATE UNIQUE INDEX t_b ON t ( b)");
}

// The option has two effects, and both are checked: the translation appends the character set and
// collation to CREATE TABLE, and the session itself talks to the server in latin1.
TEST_F(MariaDbServer, CharsetOptionReachesNewTables)
{
    Conn latin = connect(TestDatabase::socketOptions() + ",charset=latin1,collation=latin1_swedish_ci");
    ASSERT_NE(latin, nullptr);
    Stmt create(db_prepare(latin.get(), "CREATE TABLE l (a TEXT)"));
    ASSERT_NE(create, nullptr) << errorOf(latin.get());
    EXPECT_NE(std::string(db_get_sql(create.get())).find("CHARACTER SET latin1 COLLATE latin1_swedish_ci"),
              std::string::npos)
        << db_get_sql(create.get());
    ASSERT_EQ(db_execute(create.get()), 0) << errorOf(latin.get());
    EXPECT_EQ(value(latin.get(), "SELECT @@character_set_client", true), "latin1");
    // The assignment below destroys the old connection, so its statement has to be released first.
    create.reset();
    // The setting is process-wide: put the default back for other tests.
    latin = connect(TestDatabase::socketOptions() + ",charset=utf8mb4,collation=utf8mb4_unicode_ci");
}

// Connects change the process-wide character set while other threads
// translate: a translation sees one connect's pair, never half of each.
TEST_F(MariaDbServer, CharsetSettingsAndTranslationsDoNotRace)
{
    const std::string latin = TestDatabase::socketOptions() + ",charset=latin1,collation=latin1_swedish_ci";
    const std::string utf8 = TestDatabase::socketOptions() + ",charset=utf8mb4,collation=utf8mb4_unicode_ci";
    std::atomic<bool> done{false};
    // Returns the number of mixed translations, or -1 when a translation failed or none was made,
    // so the 0 expected at the end also proves that the loop did some work.
    auto translator = std::async(std::launch::async, [&] {
        int mixed = 0, seen = 0;
        while (!done) {
            char* out = nullptr;
            if (db_translate(drv.get(), "CREATE TABLE t (a INTEGER)", &out) != 0)
                return -1;
            std::string sql = out;
            free(out);
            seen++;
            // A result counts as mixed when neither complete pair is in it, for example "CHARACTER
            // SET latin1 COLLATE utf8mb4_unicode_ci".
            if (sql.find("CHARACTER SET latin1 COLLATE latin1_swedish_ci") == std::string::npos &&
                sql.find("CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci") == std::string::npos)
                mixed++;
        }
        return seen > 0 ? mixed : -1;
    });
    // Even rounds set latin1 and odd ones utf8mb4. Each returned connection is a temporary that is
    // closed at once; what matters is the process-wide setting it leaves behind.
    for (int i = 0; i < 40; i++)
        connect(i % 2 ? utf8 : latin);
    connect(utf8);
    // Has to come before get(), which waits for a thread that loops until this flag is set.
    done = true;
    EXPECT_EQ(translator.get(), 0);
}

TEST_F(MariaDbServer, TlsOptions)
{
    const auto& s = mariadbtest::server();
    const std::string tcp = TestDatabase::tcpOptions();
    // Carries two options, tls and a character set other than the default, so the checks after the
    // kill can see both being applied again.
    Conn tls = connect(tcp + ",charset=latin1,tls", "127.0.0.1");
    ASSERT_NE(tls, nullptr);
    auto cipher = [&](DB_CONN* c) {
        // The last argument of -1 sends the text as a plain query, which is why the log line
        // expected below names mysql_query. With 0 the text becomes a prepared statement, and a
        // loss is reported for mysql_stmt_execute.
        Stmt st(db_prepare_passthrough(c, "mysql", "SHOW SESSION STATUS LIKE 'Ssl_cipher'", -1));
        EXPECT_EQ(db_execute(st.get()), 0) << errorOf(c);
        DB_ROW* row = nullptr;
        EXPECT_EQ(db_fetchrow(st.get(), &row), 0);
        // SHOW STATUS returns a name and a value, so the cipher is in column 1. An empty value
        // means that the session is not encrypted.
        const char* v = row ? db_col_get_string_idx(row, 1) : nullptr;
        return std::string(v ? v : "");
    };
    EXPECT_NE(cipher(tls.get()), "");
    // A reconnect applies the options again.
    killAndAwait(tls.get());
    // This query meets the closed connection, makes the driver reconnect and then runs on the new
    // session, so a cipher here shows that the reconnect used TLS as well.
    EXPECT_NE(cipher(tls.get()), "");
    EXPECT_EQ(value(tls.get(), "SELECT @@character_set_client", true), "latin1");
    EXPECT_TRUE(logged("Lost connection to MySQL server (mysql_query), trying to reconnect..."));

    // The test server's certificate is self-signed: verification refuses it.
    DB_CONN* verified = db_connect(drv.get(), "127.0.0.1", db.name.c_str(), s.user.c_str(), s.password.c_str(),
                                   (tcp + ",tls-verify-server").c_str());
    EXPECT_EQ(verified, nullptr);
    EXPECT_NE(std::string(db_drv_error(drv.get())).find("self-signed"), std::string::npos) << db_drv_error(drv.get());
    tls = connect(TestDatabase::socketOptions() + ",charset=utf8mb4,collation=utf8mb4_unicode_ci");
}

// LIKE yields 1 or 0, read here as text. Both connections talk to the same server, so the
// difference comes from the option given to the connection.
TEST_F(MariaDbServer, StrictModeOnlyWhenAsked)
{
    EXPECT_EQ(value(conn.get(), "SELECT @@sql_mode LIKE '%STRICT_TRANS_TABLES%'", true), "0");
    Conn strict = connect(TestDatabase::socketOptions() + ",strict-mode");
    ASSERT_NE(strict, nullptr);
    EXPECT_EQ(value(strict.get(), "SELECT @@sql_mode LIKE '%STRICT_TRANS_TABLES%'", true), "1");
}

// 200000 characters are more than the 65535 bytes a plain TEXT column holds. The short column
// after the long one shows that reading the long value does not disturb its neighbour.
TEST_F(MariaDbServer, LongTextIsReadWhole)
{
    RawConnection raw(db.name);
    raw.exec("CREATE TABLE big (id INT, body MEDIUMTEXT, note LONGTEXT)");
    std::string body(200000, 'x');
    // A single different character makes a shifted or repeated piece visible, which text made just
    // of x would hide. Index 100 counts from zero, while SQL's INSERT() counts from one and so
    // gets 101.
    body[100] = 'y';
    raw.exec("INSERT INTO big VALUES (1, REPEAT('x', 200000), 'short')");
    raw.exec("UPDATE big SET body = INSERT(body, 101, 1, 'y')");
    // The second round prepares the same text again, so a statement that has already read a long
    // value must be able to do it once more.
    for (int i = 0; i < 2; i++) {
        Stmt s(db_prepare(conn.get(), "SELECT body, note FROM big WHERE id = :1"));
        ASSERT_NE(s, nullptr) << errorOf(conn.get());
        int32_t id = 1;
        ASSERT_EQ(db_param_add_int32(s.get(), &id), 0);
        ASSERT_EQ(db_execute(s.get()), 0) << errorOf(conn.get());
        DB_ROW* row = nullptr;
        ASSERT_EQ(db_fetchrow(s.get(), &row), 0) << errorOf(conn.get());
        ASSERT_NE(row, nullptr);
        const char* v = db_col_get_string_idx(row, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), body);
        EXPECT_STREQ(db_col_get_string_idx(row, 1), "short");
    }
}

TEST_F(MariaDbServer, PlainQueryRowsAreText)
{
    // Passed with -1 as a plain query, whose values arrive as text whatever their SQL type. The
    // getters convert on reading: '7x' gives its leading digits, 7.
    Stmt s(db_prepare_passthrough(conn.get(), "mysql", "SELECT 42, NULL, '7x', 2.5", -1));
    ASSERT_NE(s, nullptr) << errorOf(conn.get());
    ASSERT_EQ(db_execute(s.get()), 0) << errorOf(conn.get());
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(s.get(), &row), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(db_col_type_idx(row, 0), DB_COLTYPE_TEXT);
    EXPECT_EQ(db_col_type_idx(row, 1), DB_COLTYPE_NULL);
    EXPECT_EQ(db_col_get_int32_idx(row, 0), 42);
    EXPECT_EQ(db_col_get_int32_idx(row, 2), 7);
    EXPECT_EQ(db_col_get_double_idx(row, 3), 2.5);
    EXPECT_EQ(db_col_is_null_idx(row, 1), 1);
    // Filled with ones, a valid start value; reading "42" as a date must then be reported by the
    // return code of -1.
    DB_TIME t{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(db_col_get_datetime_idx(row, 0, &t), -1);
    // The end of the rows is a success with a null row, so a caller has to test both the return
    // code and the row.
    ASSERT_EQ(db_fetchrow(s.get(), &row), 0);
    EXPECT_EQ(row, nullptr);
}

TEST_F(MariaDbServer, DecimalsRoundTripWithTheirSign)
{
    exec("CREATE TABLE d (v DOUBLE)");
    RawConnection raw(db.name);
    // The native type is set through the raw connection, past the driver's translation.
    raw.exec("ALTER TABLE d MODIFY v DECIMAL(10,2)");
    Stmt ins(db_prepare(conn.get(), "INSERT INTO d (v) VALUES (:1)"));
    ASSERT_NE(ins, nullptr);
    // Stands for -0.50, a value whose integer part is zero, so its sign is lost if it is taken
    // from that part alone.
    DB_DECIMAL minusHalf{-50, 2};
    ASSERT_EQ(db_param_add_decimal(ins.get(), &minusHalf), 0);
    ASSERT_EQ(db_execute(ins.get()), 0) << errorOf(conn.get());
    ins.reset();
    // Read back through the raw connection first, so a mistake in writing cannot be cancelled out
    // by a matching one in the driver's reading.
    EXPECT_EQ(raw.value("SELECT v FROM d"), "-0.50");

    Stmt sel(db_prepare(conn.get(), "SELECT v FROM d"));
    ASSERT_EQ(db_execute(sel.get()), 0);
    DB_ROW* row = nullptr;
    ASSERT_EQ(db_fetchrow(sel.get(), &row), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(db_col_type_idx(row, 0), DB_COLTYPE_DECIMAL);
    EXPECT_STREQ(db_col_get_string_idx(row, 0), "-0.50");
    // Called through the driver's function table, with 2 as the scale wanted for the result.
    DB_DECIMAL back = sel->conn->drv->funcs.drv_col_get_decimal(row, 0, 2);
    EXPECT_EQ(back.value, -50);
    EXPECT_EQ(back.scale, 2);
    EXPECT_EQ(db_col_get_int32_idx(row, 0), -1); // -0.5 rounds away from zero
}

// --- lost connections -------------------------------------------------------------

TEST_F(MariaDbServer, KilledOutsideTransactionReconnectsAndRuns)
{
    exec("CREATE TABLE k (v INTEGER)");
    Stmt ins(db_prepare(conn.get(), "INSERT INTO k (v) VALUES (:1)"));
    ASSERT_NE(ins, nullptr);
    int32_t one = 1;
    ASSERT_EQ(db_param_add_int32(ins.get(), &one), 0);
    ASSERT_EQ(db_execute(ins.get()), 0);
    ins.reset();
    unsigned long before = connectionId(conn.get());

    killAndAwait(conn.get());
    // A cached prepared statement, prepared again on the new connection.
    Stmt again(db_prepare(conn.get(), "INSERT INTO k (v) VALUES (:1)"));
    ASSERT_NE(again, nullptr) << errorOf(conn.get());
    int32_t two = 2;
    ASSERT_EQ(db_param_add_int32(again.get(), &two), 0);
    ASSERT_EQ(db_execute(again.get()), 0) << errorOf(conn.get());
    again.reset();
    EXPECT_TRUE(logged("Lost connection to MySQL server (mysql_stmt_execute), trying to reconnect..."));
    // Asked again after the insert: a different number shows that the work went on in a new
    // session.
    EXPECT_NE(connectionId(conn.get()), before);

    // A plain query after another kill.
    killAndAwait(conn.get());
    Stmt plain(db_prepare_passthrough(conn.get(), "mysql", "INSERT INTO k (v) VALUES (3)", -1));
    ASSERT_NE(plain, nullptr) << errorOf(conn.get());
    ASSERT_EQ(db_execute(plain.get()), 0) << errorOf(conn.get());
    plain.reset();
    EXPECT_TRUE(logged("Lost connection to MySQL server (mysql_query), trying to reconnect..."));

    RawConnection raw(db.name);
    // Each value appears once, so running the statement again after a reconnect did not store a
    // row twice.
    EXPECT_EQ(raw.value("SELECT GROUP_CONCAT(v ORDER BY v) FROM k"), "1,2,3");
}

TEST_F(MariaDbServer, KilledInsideTransactionAborts)
{
    exec("CREATE TABLE k (v INTEGER)");
    ASSERT_EQ(db_begin(conn.get()), 0);
    exec("INSERT INTO k (v) VALUES (1)");
    // Prepared before the kill, so the lost connection is met by the execute below.
    Stmt ins(db_prepare(conn.get(), "INSERT INTO k (v) VALUES (2)"));
    ASSERT_NE(ins, nullptr) << errorOf(conn.get());
    killAndAwait(conn.get());

    // Not repeated on a new connection: the server has rolled back the first insert together with
    // the lost session, and running just the second one would store half of the transaction.
    EXPECT_EQ(db_execute(ins.get()), -1);
    EXPECT_EQ(errorOf(conn.get()), "Lost connection to MySQL server during transaction - aborting...");
    // The failure ends the transaction on the driver's side as well, which is why the commit below
    // is refused as having none to commit. A caller cannot take the lost work for stored.
    EXPECT_FALSE(conn->inTransaction);
    ins.reset();
    EXPECT_EQ(db_commit(conn.get()), -1);
    EXPECT_EQ(errorOf(conn.get()), "No transaction running (COMMIT)");

    // The next statement reconnects; nothing of the transaction remains.
    EXPECT_EQ(value(conn.get(), "SELECT COUNT(*) AS n FROM k"), "0");
    EXPECT_TRUE(logged("Reconnecting to database server..."));
}

TEST_F(MariaDbServer, KilledWhileRunningIsNotRepeated)
{
    // A table without transactions keeps what a statement wrote before it
    // was killed, so a repetition would show as a second set of rows.
    RawConnection raw(db.name);
    raw.exec("CREATE TABLE k (v INT) ENGINE=MyISAM");
    // Holds lock B for the whole run, so the victim's statement stays inside the server, waiting,
    // until it is killed.
    RawConnection locker;
    ASSERT_EQ(locker.value("SELECT GET_LOCK('qv_gate_b', 0)"), "1");
    // The victim holds lock A and lets it go inside the statement, right
    // before it waits for lock B: taking A tells us it is running.
    ASSERT_EQ(value(conn.get(), "SELECT 1 AS x FROM dual"), "1");
    {
        Stmt a(db_prepare_passthrough(conn.get(), "mysql", "SELECT GET_LOCK('qv_gate_a', 0)", 0));
        ASSERT_EQ(db_execute(a.get()), 0);
    }
    // Asked before the thread starts, since from then on the connection belongs to that thread
    // until run.get() returns.
    unsigned long victimId = connectionId(conn.get());
    DB_CONN* victim = conn.get();
    auto run = std::async(std::launch::async, [victim, this] {
        db_drv_thread_init(drv.get());
        // The second row's expression first releases A and then waits up to 30 seconds for B, so
        // the statement announces itself and then stays busy.
        Stmt s(db_prepare_passthrough(victim, "mysql",
                                      "INSERT INTO k (v) VALUES (1), (RELEASE_LOCK('qv_gate_a') + "
                                      "GET_LOCK('qv_gate_b', 30))",
                                      0));
        // -2 keeps a failed prepare apart from the -1 expected of the execute.
        int rc = s ? db_execute(s.get()) : -2;
        // Released by hand, because the destructor would run only at the end of the lambda, after
        // the thread's cleanup.
        s.reset();
        db_drv_thread_cleanup(drv.get());
        return rc;
    });
    RawConnection killer;
    // Returns once the victim's statement has let go of A, so the kill below hits a statement that
    // is already running.
    ASSERT_EQ(killer.value("SELECT GET_LOCK('qv_gate_a', 30)"), "1");
    killer.exec("KILL " + std::to_string(victimId));
    // In the earlier kill tests the connection was closed before the command was sent, so
    // repeating it was harmless. Here the server had begun the statement and nobody can tell how
    // much of it took effect, so the caller gets an error.
    EXPECT_EQ(run.get(), -1);
    EXPECT_EQ(errorOf(conn.get()), "Lost connection to MySQL server while the statement ran (mysql_stmt_execute) - "
                                   "not repeated, it may have been executed");
    locker.exec("DO RELEASE_LOCK('qv_gate_b')");
    // One run writes at most its two rows; a repetition would add two more.
    EXPECT_LE(std::stoi(raw.value("SELECT COUNT(*) FROM k")), 2);
    // The connection comes back for the next statement.
    EXPECT_EQ(value(conn.get(), "SELECT 2 AS x FROM dual"), "2");
}

// The inner block ends with the transaction still open. Its statement is declared after the
// connection and is therefore destroyed first; then the connection closes without a commit. The
// row was visible inside the transaction, so the 0 seen afterwards is the effect of the rollback.
TEST_F(MariaDbServer, DisconnectInsideTransactionRollsBack)
{
    exec("CREATE TABLE k (v INTEGER)");
    {
        Conn other = connect(TestDatabase::socketOptions());
        ASSERT_EQ(db_begin(other.get()), 0);
        Stmt ins(db_prepare(other.get(), "INSERT INTO k (v) VALUES (1)"));
        ASSERT_EQ(db_execute(ins.get()), 0);
        EXPECT_EQ(value(other.get(), "SELECT COUNT(*) AS n FROM k"), "1");
    }
    EXPECT_EQ(value(conn.get(), "SELECT COUNT(*) AS n FROM k"), "0");
}

// --- a list of hosts ----------------------------------------------------------------

// Another server of the fixture's kind, made to look like the shared one
// to the driver: the test user with the shared server's password and the
// test's database. stop() ends it the way a host's shutdown does.
class SecondServer {
public:
    // Starts the server with the fixture script, which writes its state file, and then admits the
    // test user. Failures are thrown, since a constructor cannot use gtest's ASSERT.
    explicit SecondServer(const std::string& database)
        : _state(testsupport::fixtureStateFile(_dir.path() + "/second-" + std::to_string(getpid()) + ".env"))
    {
        auto r = testsupport::run({QV_PYTHON, QV_MARIADB_FIXTURE_SCRIPT, "start", _state});
        if (r.status != 0)
            throw std::runtime_error("second server: " + r.out);
        _running = true;
        try {
            admit(database);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the server just started has to
            // be stopped here.
            stop();
            throw;
        }
    }
    ~SecondServer() { stop(); }
    // A copy would share the state file and stop the same server a second time.
    SecondServer(const SecondServer&) = delete;
    SecondServer& operator=(const SecondServer&) = delete;

    // May be called more than once: a test stops the server in the middle and the destructor calls
    // this again. The flag is cleared before the script runs, so a failed stop is reported once
    // and not tried again.
    void stop()
    {
        if (!_running)
            return;
        _running = false;
        auto r = testsupport::run({QV_PYTHON, QV_MARIADB_FIXTURE_SCRIPT, "stop", _state});
        EXPECT_EQ(r.status, 0) << r.out;
    }

    unsigned port = 0;
    pid_t pid = -1;

private:
    // Reads port, process id and the root login from KEY=VALUE lines, split at the first '=' so
    // that a value may contain more of them. A missing key makes at() throw, and the constructor
    // then stops the server.
    void admit(const std::string& database)
    {
        std::ifstream in(_state);
        std::string line;
        std::map<std::string, std::string> kv;
        while (std::getline(in, line))
            if (auto eq = line.find('='); eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        port = static_cast<unsigned>(std::stoul(kv.at("MARIADB_PORT")));
        pid = static_cast<pid_t>(std::stol(kv.at("MARIADB_PID")));
        MYSQL* m = mysql_init(nullptr);
        // Closes the root connection on each way out, including the throws below.
        std::unique_ptr<MYSQL, void (*)(MYSQL*)> root(m, mysql_close);
        if (!mysql_real_connect(m, nullptr, "root", kv.at("MARIADB_ROOT_PASSWORD").c_str(), nullptr, 0,
                                kv.at("MARIADB_SOCKET").c_str(), 0))
            throw std::runtime_error(std::string("second server: ") + mysql_error(m));
        const auto& shared = mariadbtest::server();
        for (const std::string& sql :
             {"CREATE OR REPLACE USER '" + shared.user + "'@'127.0.0.1' IDENTIFIED BY '" + shared.password + "'",
              "GRANT ALL ON `" + database + "`.* TO '" + shared.user + "'@'127.0.0.1'",
              "CREATE DATABASE `" + database + "`"})
            if (mysql_query(m, sql.c_str()) != 0)
                throw std::runtime_error(sql + ": " + mysql_error(m));
    }

    // Declared before _state, whose initializer uses the directory's path; members are built in
    // this order.
    testsupport::TempDir _dir{"qvsecond"};
    std::string _state;
    bool _running = false;
};

TEST_F(MariaDbServer, HostListGoesOnWithTheNextServer)
{
    SecondServer second(db.name);
    const unsigned sharedPort = mariadbtest::server().port;
    // The space after the comma is part of what the host parser accepts. Both servers share an
    // address and differ in their port.
    const std::string list = "127.0.0.1:" + std::to_string(second.port) + ", 127.0.0.1:" + std::to_string(sharedPort);
    // Tells which server a connection is on. It is also an ordinary query, so on a lost connection
    // it is the command that sets off the reconnect.
    auto portOf = [this](DB_CONN* c) { return value(c, "SELECT @@port", true); };

    // The first that answers, in order.
    Conn c = connect("", list.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(portOf(c.get()), std::to_string(second.port));

    // A connection lost from a server that still runs goes on after it:
    // the next server, not the one that just failed.
    {
        unsigned long id = connectionId(c.get());
        int fd = -1;
        ASSERT_EQ(mariadb_get_infov(static_cast<MYSQL*>(c->handle), MARIADB_CONNECTION_SOCKET, &fd), 0);
        // Made from the same list and therefore connected to the second server, where the id is
        // valid: each server numbers its own connections.
        Conn killer = connect("", list.c_str());
        ASSERT_NE(killer, nullptr);
        Stmt kill(db_prepare_passthrough(killer.get(), "mysql", ("KILL " + std::to_string(id)).c_str(), 0));
        ASSERT_EQ(db_execute(kill.get()), 0) << errorOf(killer.get());
        pollfd p{fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, static_cast<int>(testsupport::kWaitSeconds * 1000)), 1);
    }
    EXPECT_EQ(portOf(c.get()), std::to_string(sharedPort));

    // A transaction on the server that goes away fails to its caller and
    // is not run again on the next one.
    Conn t = connect("", list.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(portOf(t.get()), std::to_string(second.port));
    {
        Stmt made(db_prepare(t.get(), "CREATE TABLE k (v INTEGER)"));
        ASSERT_EQ(db_execute(made.get()), 0) << errorOf(t.get());
    }
    // The table has to exist on the shared server too, so that the count near the end can show
    // that no row of the lost transaction went there.
    exec("CREATE TABLE k (v INTEGER)");
    ASSERT_EQ(db_begin(t.get()), 0);
    Stmt ins(db_prepare(t.get(), "INSERT INTO k (v) VALUES (1)"));
    ASSERT_EQ(db_execute(ins.get()), 0) << errorOf(t.get());
    second.stop();
    // The same prepared statement run again inside the open transaction, now against a server that
    // is gone.
    EXPECT_EQ(db_execute(ins.get()), -1);
    EXPECT_EQ(errorOf(t.get()), "Lost connection to MySQL server during transaction - aborting...");
    ins.reset();
    EXPECT_EQ(db_commit(t.get()), -1);
    EXPECT_EQ(portOf(t.get()), std::to_string(sharedPort));
    EXPECT_EQ(value(t.get(), "SELECT COUNT(*) AS n FROM k"), "0");

    // A new connection passes over the server that is down.
    Conn fresh = connect("", list.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(portOf(fresh.get()), std::to_string(sharedPort));
    bool told = false;
    {
        // The log lines are shared with the collecting function, so they are read under its mutex.
        std::lock_guard<std::mutex> lock(dbtest::driverlog::mtx);
        for (const std::string& l : dbtest::driverlog::lines)
            told = told || l.rfind("Connection to MySQL server 127.0.0.1 failed (error 2002: ", 0) == 0;
    }
    EXPECT_TRUE(told);
}

// One server named with its port connects as the same item of a list does.
TEST_F(MariaDbServer, OneHostWithItsPortConnects)
{
    const std::string port = std::to_string(mariadbtest::server().port);
    // The options are empty, so the port has to come from the host text. The cases are a single
    // item, one with spaces around it, and a list naming the same server twice.
    for (const std::string& host : {"127.0.0.1:" + port, " 127.0.0.1:" + port + " ", "127.0.0.1:" + port + ",127.0.0.1:" + port}) {
        Conn c = connect("", host.c_str());
        ASSERT_NE(c, nullptr) << host;
        EXPECT_EQ(value(c.get(), "SELECT @@port", true), port) << host;
    }
}

// --- a server away -------------------------------------------------------------------

double secondsSince(std::chrono::steady_clock::time_point start)
{
    // The steady clock is not moved when the system time is set, so measured waits stay correct.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A stop signal reaches a process's threads one by one: one still running
// on another CPU answers the next query first. True once every thread of
// the process is stopped (state T), within the given seconds.
bool allThreadsStopped(pid_t pid, double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    do {
        // "any" keeps an empty or failed listing from counting as stopped: with no thread seen,
        // "all" would still be true.
        bool all = true, any = false;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "stat");
            std::string line;
            std::getline(in, line);
            // The thread's name stands in parentheses and may itself hold spaces or a ')', so the
            // last one is looked for. The state follows two characters on: in "123 (a b) T" the
            // ')' is at index 8 and the T at 10.
            const size_t close = line.rfind(')');
            // A thread that ended between the listing and the read leaves no usable line and is
            // passed over.
            if (close == std::string::npos || close + 2 >= line.size())
                continue;
            any = true;
            all = all && (line[close + 2] == 'T' || line[close + 2] == 't');
        }
        if (any && all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (secondsSince(start) < seconds);
    return false;
}

// A server that stops answering (frozen) is given up after the read
// time-out; one that is down fails a connect within seconds, and the
// connects right after make one attempt each. Each failure says the server
// is away, and nothing of the transaction that met it is stored.
TEST_F(MariaDbServer, AServerAwayIsGivenUpWithinSeconds)
{
    SecondServer second(db.name);
    // The short read time-out applies to this connection and is what ends the wait on a frozen
    // server.
    const std::string options = "port=" + std::to_string(second.port) + ",read-timeout=2";
    Conn c = connect(options, "127.0.0.1");
    ASSERT_NE(c, nullptr) << db_drv_error(drv.get());
    {
        Stmt made(db_prepare(c.get(), "CREATE TABLE k (v INTEGER)"));
        ASSERT_EQ(db_execute(made.get()), 0) << errorOf(c.get());
    }

    // A stopped process keeps its sockets open, so the client sees no close, just silence. That is
    // a different failure from the killed connections above.
    ASSERT_EQ(::kill(second.pid, SIGSTOP), 0);
    ASSERT_TRUE(allThreadsStopped(second.pid, 10));
    auto start = std::chrono::steady_clock::now();
    int rc = db_begin(c.get());
    // The loss may be met by the BEGIN or by the insert, and either counts: rc holds the result of
    // the first one that failed.
    if (rc == 0) {
        Stmt ins(db_prepare(c.get(), "INSERT INTO k (v) VALUES (1)"));
        rc = ins ? db_execute(ins.get()) : -1;
    }
    const double frozen = secondsSince(start);
    // Kind and text are taken right after the failure, before the rollback and the count use the
    // connection again.
    const int kind = db_error_kind(c.get());
    const std::string text = errorOf(c.get());
    ASSERT_EQ(::kill(second.pid, SIGCONT), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kind, DB_FAIL_AWAY) << text;
    EXPECT_LT(frozen, 20.0);
    db_rollback(c.get());
    EXPECT_EQ(value(c.get(), "SELECT COUNT(*) AS n FROM k"), "0");

    second.stop();
    const auto& s = mariadbtest::server();
    auto connectDown = [&] {
        return Conn(db_connect(drv.get(), "127.0.0.1", db.name.c_str(), s.user.c_str(), s.password.c_str(),
                               options.c_str()));
    };
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(connectDown(), nullptr);
    const double down = secondsSince(start);
    // No connection object exists to ask for the kind of failure, so the reason is kept per thread
    // and read on the thread that tried to connect.
    EXPECT_EQ(db_thread_connect_outage(), DB_FAIL_AWAY);
    EXPECT_LT(down, 20.0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(connectDown(), nullptr);
    EXPECT_EQ(db_thread_connect_outage(), DB_FAIL_AWAY);
    // The second attempt may take half as long as the first plus half a second. If the first took
    // 4 s the limit is 2.5 s; if it took 0.1 s the limit is 0.55 s, which leaves room for noise.
    EXPECT_LT(secondsSince(start), down / 2 + 0.5);
}

// A pool whose connections are all held hands out none after its bounded
// wait rather than waiting for ever, and says why: the connections are busy
// when the server still answers a connection of its own, the server is
// away when it does not.
TEST_F(MariaDbServer, APoolWaitsABoundedTimeForAConnection)
{
    const auto& s = mariadbtest::server();
    // Asks for a connection on another thread and returns the outcome with the time it took. The
    // kind and the text are copied on that thread before its cleanup, because the outage is
    // recorded per thread.
    auto waitElsewhere = [&](DB_POOL* p) {
        return std::async(std::launch::async, [&, p] {
            db_drv_thread_init(drv.get());
            const auto start = std::chrono::steady_clock::now();
            DB_CONN* got = db_pool_get_connection(p);
            const double waited = secondsSince(start);
            const int kind = db_thread_connect_outage();
            // The driver may have no error to give, and a std::string must not be built from a
            // null pointer.
            const std::string why = db_drv_error(drv.get()) ? db_drv_error(drv.get()) : "";
            db_drv_thread_cleanup(drv.get());
            return std::make_tuple(got, waited, kind, why);
        });
    };
    {
        SecondServer second(db.name);
        const std::string options = "port=" + std::to_string(second.port);
        // Both pool sizes are 1, so the one connection taken below leaves nothing for a second
        // caller.
        std::unique_ptr<DB_POOL, void (*)(DB_POOL*)> away(
            db_pool_init(drv.get(), "127.0.0.1", db.name.c_str(), s.user.c_str(), s.password.c_str(),
                         options.c_str(), 1, 1),
            db_pool_destroy);
        ASSERT_NE(away, nullptr) << db_drv_error(drv.get());
        DB_CONN* stuck = db_pool_get_connection(away.get());
        ASSERT_NE(stuck, nullptr);
        second.stop();
        auto [got, waited, kind, why] = waitElsewhere(away.get()).get();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(kind, DB_FAIL_AWAY) << why;
        EXPECT_EQ(why, "No database connection became free in time: the database server does not answer the "
                       "connections in use");
        EXPECT_GE(waited, DB_POOL_WAIT_SECONDS - 0.5);
        EXPECT_LT(waited, DB_POOL_WAIT_SECONDS + 20.0);
        // Given back although its server is gone, so that the pool is not destroyed with a
        // connection still out.
        db_pool_release_connection(away.get(), stuck);
    }

    std::unique_ptr<DB_POOL, void (*)(DB_POOL*)> pool(
        db_pool_init(drv.get(), nullptr, db.name.c_str(), s.user.c_str(), s.password.c_str(),
                     TestDatabase::socketOptions().c_str(), 1, 1),
        db_pool_destroy);
    ASSERT_NE(pool, nullptr) << db_drv_error(drv.get());
    DB_CONN* held = db_pool_get_connection(pool.get());
    ASSERT_NE(held, nullptr);
    auto [got, waited, kind, why] = waitElsewhere(pool.get()).get();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(kind, DB_FAIL_BUSY) << why;
    EXPECT_EQ(why, "No database connection became free in time: every connection is busy with other work");
    EXPECT_GE(waited, DB_POOL_WAIT_SECONDS - 0.5);
    EXPECT_LT(waited, DB_POOL_WAIT_SECONDS + 20.0);

    // Within work bounded in time (DB::runAgainOnConflict's) the wait ends
    // with the work's time when that is sooner: its client is answered busy
    // within the bound.
    auto bounded = std::async(std::launch::async, [&] {
        db_drv_thread_init(drv.get());
        const auto start = std::chrono::steady_clock::now();
        // The limit is a point in time in milliseconds on the steady clock, here 1500 ms after the
        // start. It applies to this thread and is removed again with 0 below.
        db_thread_wait_until(
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count() + 1500);
        DB_CONN* got = db_pool_get_connection(pool.get());
        const double waited = secondsSince(start);
        db_thread_wait_until(0);
        const int kind = db_thread_connect_outage();
        db_drv_thread_cleanup(drv.get());
        return std::make_tuple(got, waited, kind);
    });
    {
        auto [none, within, busy] = bounded.get();
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(busy, DB_FAIL_BUSY);
        EXPECT_GE(within, 1.4);
        EXPECT_LT(within, DB_POOL_WAIT_SECONDS - 1.5);
    }

    // A queue that moves is load, not an outage: the last of three waits
    // longer than the bound and gets its connection.
    auto takeAndHold = [&](double holdSeconds) {
        db_drv_thread_init(drv.get());
        DB_CONN* c = db_pool_get_connection(pool.get());
        if (c) {
            std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds));
            db_pool_release_connection(pool.get(), c);
        }
        db_drv_thread_cleanup(drv.get());
        return c != nullptr;
    };
    // With 0.6 of the bound per step, the held connection is freed at 0.6, the next waiter keeps
    // it until 1.2, and the last one is served at about 1.2 times the bound. It succeeds because
    // the queue moved meanwhile. Which of the two waiters goes first does not matter.
    const double step = DB_POOL_WAIT_SECONDS * 0.6;
    auto second = std::async(std::launch::async, takeAndHold, step);
    auto third = std::async(std::launch::async, takeAndHold, step);
    std::this_thread::sleep_for(std::chrono::duration<double>(step));
    db_pool_release_connection(pool.get(), held);
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(third.get());
}

// Writers that wait on another client's lock hold every connection of the
// pool for writes; a read takes a reader of its own, sees the last commit
// at once, and cannot write.
TEST_F(MariaDbServer, AReadDoesNotWaitBehindWritersThatWaitOnALock)
{
    exec("CREATE TABLE k (id INTEGER PRIMARY KEY, v INTEGER)");
    exec("INSERT INTO k (id, v) VALUES (1, 1)");
    const auto& s = mariadbtest::server();
    // At most three write connections, one for each writer below, so none is left for a fourth
    // caller.
    std::unique_ptr<DB_POOL, void (*)(DB_POOL*)> pool(
        db_pool_init(drv.get(), nullptr, db.name.c_str(), s.user.c_str(), s.password.c_str(),
                     TestDatabase::socketOptions().c_str(), 1, 3),
        db_pool_destroy);
    ASSERT_NE(pool, nullptr) << db_drv_error(drv.get());

    RawConnection locker(db.name);
    locker.exec("BEGIN");
    // Locks the row until the ROLLBACK further down, so the writers' updates have to wait.
    locker.exec("SELECT v FROM k WHERE id=1 FOR UPDATE");
    std::atomic<int> waiting{0};
    std::vector<std::future<int>> writers;
    for (int i = 0; i < 3; ++i)
        writers.push_back(std::async(std::launch::async, [&] {
            db_drv_thread_init(drv.get());
            DB_CONN* c = db_pool_get_connection(pool.get());
            int rc = -1;
            if (c) {
                db_begin(c);
                Stmt lock(db_prepare(c, "UPDATE k SET v=v+1 WHERE id=1"));
                // Counted before the execute, so the counter shows just that a writer is about to
                // run its update; whether it waits is asked of the server below.
                ++waiting;
                rc = lock ? db_execute(lock.get()) : -1;
                // The statement is released before the connection goes back to the pool, where
                // another thread may take it.
                lock.reset();
                db_rollback(c);
                db_pool_release_connection(pool.get(), c);
            }
            db_drv_thread_cleanup(drv.get());
            return rc;
        }));
    RawConnection root("", true);
    // The counter is tested first, and the server is asked once all three writers have got that
    // far. Filtering on this test's database keeps other lock waits on the shared server out of
    // the count.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return waiting == 3 && root.value("SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN "
                                          "information_schema.PROCESSLIST p ON p.ID=t.trx_mysql_thread_id WHERE "
                                          "t.trx_state='LOCK WAIT' AND p.DB='" + db.name + "'") == "3";
    }));

    auto read = std::async(std::launch::async, [&] {
        db_drv_thread_init(drv.get());
        const auto start = std::chrono::steady_clock::now();
        DB_CONN* c = db_pool_get_read_connection(pool.get());
        // Holds, in order: seconds until the connection came, the value read, the read-only flag,
        // the result of the attempted write and an error text. The time is taken here, before any
        // query runs.
        std::tuple<double, std::string, bool, int, std::string> out{secondsSince(start), "", false, 0, ""};
        if (c) {
            std::get<1>(out) = value(c, "SELECT v FROM k WHERE id=1");
            std::get<2>(out) = db_conn_is_read_only(c) != 0;
            db_begin(c);
            // The write runs inside a transaction that is rolled back whatever happens, so the
            // pool gets the reader back without open work.
            Stmt write(db_prepare(c, "INSERT INTO k (id, v) VALUES (2, 2)"));
            std::get<3>(out) = write ? db_execute(write.get()) : -1;
            std::get<4>(out) = errorOf(c);
            write.reset();
            db_rollback(c);
            db_pool_release_connection(pool.get(), c);
        } else {
            std::get<4>(out) = db_drv_error(drv.get()) ? db_drv_error(drv.get()) : "";
        }
        db_drv_thread_cleanup(drv.get());
        return out;
    });
    ASSERT_EQ(read.wait_for(std::chrono::duration<double>(testsupport::kWaitSeconds)), std::future_status::ready);
    auto [took, v, readOnly, writeRc, writeError] = read.get();
    // Ends the row lock and lets the writers finish. They are waited for before the pool goes
    // away, since each still has a connection to return.
    locker.exec("ROLLBACK");
    for (auto& w : writers)
        w.get();
    // A plain SELECT does not wait for a row lock; it reads the committed version, so it gets 1
    // and not a value the writers have yet to write.
    EXPECT_EQ(v, "1") << writeError;
    // Well within the writers' lock wait, which ends only after seconds.
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(readOnly);
    EXPECT_EQ(writeRc, -1);
    EXPECT_NE(writeError.find("READ ONLY"), std::string::npos) << writeError;
    EXPECT_EQ(value(conn.get(), "SELECT COUNT(*) AS n FROM k"), "1");
}

TEST_F(MariaDbServer, HostListRefusedBeforeConnecting)
{
    const auto& s = mariadbtest::server();
    // The list starts with a well-formed address, yets its bad second item refuses the whole of
    // it, with the same text that the single bad item gets.
    for (const char* hosts : {"127.0.0.1,db;host", "db;host"}) {
        DB_CONN* c = db_connect(drv.get(), hosts, db.name.c_str(), s.user.c_str(), s.password.c_str(), "");
        EXPECT_EQ(c, nullptr) << hosts;
        EXPECT_STREQ(db_drv_error(drv.get()), "invalid database host 'db;host' (a host name or an address is expected)");
    }
}

} // namespace

} // namespace mariadbdriver_test
