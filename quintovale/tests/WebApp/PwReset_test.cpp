// `quintovale --pwreset` run as its users run it, against a real SQLite
// panel database; the stored hash is checked by Python's own PBKDF2.

#include "common/Crypt.h"
#include "server/Maintenance/DbSchema.h"

#include "TestSupport.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <memory>

namespace {

// Each test starts from an empty temporary directory with its own panel.db and quintovale.conf.
// The command runs as a separate process against that file, while the fixture keeps its own
// connection open to prepare rows beforehand and read the results afterwards.
class PwResetTest : public ::testing::Test {
protected:
    // The driver comes first because it makes the connection, and the schema needs both. The
    // configuration names the same driver directory and the same database path, so the command
    // works on the very tables that the tests query.
    void SetUp() override
    {
        driver = std::make_unique<DB::Driver>("sqlite", QV_DB_DRIVER_BUILD_DIR);
        conn.reset(driver->connect("", (tmp / "panel.db").c_str(), "", "", "create"));
        DbSchema::create(*driver, *conn);
        conf = tmp / "quintovale.conf";
        // The database as root made it: the command works as root.
        std::ofstream(conf) << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
                            << "user = root\ngroup = root\n"
                            << "db_driver = sqlite\n"
                            << "db_name = " << (tmp / "panel.db") << "\n";
    }
    // reset() changes the environment of the test process itself, so a password left there would
    // reach the next test's command.
    void TearDown() override { unsetenv("QVINITPW"); }

    // A null password removes the variable and "" sets it to an empty value. The command answers
    // the two differently: "No password submitted" for the first, "Password too short" for the
    // second.
    testsupport::RunResult reset(const char* password)
    {
        if (password)
            setenv("QVINITPW", password, 1);
        else
            unsetenv("QVINITPW");
        // Standard input is a pipe: no terminal to ask on.
        return testsupport::run({QUINTOVALE_BIN, "-c", conf, "--pwreset"});
    }

    // Returns the first column of the first row. A query without a row and an SQL NULL both give
    // "<null>", so an expected "" also proves that the row is there. The result is copied into a
    // string before the statement goes away.
    std::string one(const std::string& sql)
    {
        auto st = conn->prepare(sql.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        const char* v = row ? (*row)[static_cast<unsigned short>(0)] : nullptr;
        return v ? v : "<null>";
    }

    // Members are destroyed in reverse order: the connection, then the driver that made it, and
    // the directory holding the database file last.
    testsupport::TempDir tmp{"qvpwreset"};
    std::string conf;
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;
};

TEST_F(PwResetTest, RefusesMissingAndShortPasswords)
{
    // "seven77" has seven characters, one below the minimum of eight named in the prompt of the
    // terminal dialog.
    struct Case {
        const char* password;
        const char* message;
    } cases[] = {
        {nullptr, "No password submitted (use environment variable QVINITPW)!"},
        {"", "Password too short, please use a longer one."},
        {"seven77", "Password too short, please use a longer one."},
        // Eight bytes, but four characters.
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "Password too short, please use a longer one."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password ? c.password : "(unset)");
        auto r = reset(c.password);
        EXPECT_EQ(r.status, 64) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        // The cases share one database, so the stored value is checked after each of them and not
        // once at the end.
        EXPECT_EQ(one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1"), "");
    }
}

TEST_F(PwResetTest, StoresAVerifiableHashAndSwitchesSecondFactorsOff)
{
    // Crypt is initialised from the panel database before encrypt() is called, so that the account
    // starts with a second factor set up and an encrypted secret for the reset to switch off.
    Crypt::init(*conn);
    conn->exec(("UPDATE USERS SET U_OTPTYPE=1, U_2FA=1, U_OTPSECRET='" + Crypt::encrypt("JBFHX9CSUMMI2IFV") +
                "' WHERE U_ID=1").c_str());
    // A pending reset code dies with the reset.
    conn->exec("INSERT INTO PWRECOVER (PW_TS, PW_USERID, PW_CODE) VALUES ('2030-01-01 00:00:00', 1, '{PBKDF2}x')");
    auto r = reset("correct horse");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Resetting password for account 'admin' via environment variable QVINITPW ..."),
        std::string::npos)
        << r.out;
    std::string stored = one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1");
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    // The pattern wants five hex digits of iteration count, 12 base64 characters of salt (8 bytes)
    // and 24 of key (16 bytes). The count must lie from 300000 (493e0) to 349999 (5572f). A wrong
    // format or count stops the script before it prints, so the single comparison with "match"
    // covers format, range and key.
    auto check = testsupport::run({"python3", "-c",
        "import sys,re,hashlib,base64\n"
        "m=re.fullmatch(r'\\{PBKDF2\\}([0-9a-f]{5})\\$([A-Za-z0-9+/]{11}=)\\$([A-Za-z0-9+/]{22}==)',sys.argv[1])\n"
        "it=int(m.group(1),16); assert 300000<=it<350000, it\n"
        "k=hashlib.pbkdf2_hmac('sha1',sys.argv[2].encode(),base64.b64decode(m.group(2)),it,16)\n"
        "print('match' if k==base64.b64decode(m.group(3)) else 'differs')\n",
        stored, "correct horse"});
    EXPECT_EQ(check.out, "match\n") << stored;
    EXPECT_EQ(one("SELECT U_OTPTYPE FROM USERS WHERE U_ID=1"), "0");
    EXPECT_EQ(one("SELECT U_2FA FROM USERS WHERE U_ID=1"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM PWRECOVER WHERE PW_USERID=1"), "0");
    // The event log: a reset (event 3) of user 1 by nobody logged in.
    EXPECT_EQ(one("SELECT LOG_MESSAGE || '/' || LOG_EVENTID || '/' || LOG_USERID || '/' || "
                  "COALESCE(LOG_REALUSERID, 0) FROM LOG WHERE LOG_EVENTID=3"),
              "Password reset/3/1/0");
}

// Before the service ever started, as an installation's first steps run
// it: the state directory is made for the service user and the database
// with the panel's tables is that user's, so that the service opens what
// the reset wrote. A state directory that is root's is refused with the
// command that mends it, and nothing is written into it.
TEST_F(PwResetTest, OnAHostTheServiceNeverRanOnTheDatabaseIsTheServiceUsers)
{
    // Both calls return pointers to static storage that a further call of the same function may
    // overwrite. The entries are read again inside the loop, so another lookup in this test would
    // need copies.
    passwd* nobody = getpwnam("nobody");
    group* nogroup = getgrnam("nogroup");
    ASSERT_TRUE(nobody && nogroup);
    ::chmod(tmp.path().c_str(), 0755);
    struct Case {
        const char* what;
        bool rootsDirectory;
        int status;
        const char* said;
    } cases[] = {
        {"no state directory yet", false, 0, "Resetting password for account 'admin'"},
        {"a state directory of root's", true, 74, "chown nobody: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own path, state-new or state-root, so the directory made by the first
        // run cannot stand in for the second.
        const std::string state = tmp / (std::string("state-") + (c.rootsDirectory ? "root" : "new"));
        if (c.rootsDirectory) {
            // The directory belongs to whoever runs the test, so the owner check below holds for
            // this case only when the test runs as root.
            ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
        }
        const std::string fresh = tmp / "fresh.conf";
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the command reads it; the second case overwrites the first. With WAL, SQLite
        // keeps further files beside the database, so the service user needs write access to the
        // directory as well.
        std::ofstream(fresh) << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
                             << "user = nobody\ngroup = nogroup\n"
                             << "db_driver = sqlite\n"
                             << "db_name = " << state << "/panel.db\n"
                             << "db_options = journal_mode=WAL,create\n";
        // reset() passes the fixture's configuration, so the command is started directly here;
        // TearDown() still clears the variable.
        setenv("QVINITPW", "a fresh installation's password", 1);
        auto r = testsupport::run({QUINTOVALE_BIN, "-c", fresh, "--pwreset"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        struct stat st {};
        ASSERT_EQ(::stat(state.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        if (c.rootsDirectory) {
            EXPECT_NE(::access((state + "/panel.db").c_str(), F_OK), 0) << "written into root's directory";
            continue;
        }
        // The service group writes there; sticky, so that it moves none of
        // root's files.
        EXPECT_EQ(st.st_gid, nogroup->gr_gid);
        // The mask drops the file type bits and keeps the permissions: 01000 is the sticky bit,
        // 0775 gives owner and group full access and others read and search.
        EXPECT_EQ(st.st_mode & 07777, 01775u);
        ASSERT_EQ(::stat((state + "/panel.db").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the service user could not write the database it opens";
        std::unique_ptr<DB::Connection> made(driver->connect("", (state + "/panel.db").c_str(), "", "", ""));
        // one() reads the fixture's database, so this one is queried through its own connection.
        auto row = made->prepare("SELECT U_PASSWORD FROM USERS WHERE U_ID=1");
        row->execute();
        DB::Row* admin = row->fetchRow();
        ASSERT_NE(admin, nullptr);
        const char* stored = (*admin)[static_cast<unsigned short>(0)];
        // rfind() with position 0 can match only at the start, so 0 means the prefix is there. A
        // NULL becomes "" and fails the check.
        EXPECT_EQ(std::string(stored ? stored : "").rfind("{PBKDF2}", 0), 0u);
    }
}

// The value goes through the user's field rule and a deleted administrator
// is no administrator: both end with 70 and change nothing.
TEST_F(PwResetTest, RefusedByTheUserRulesOrWithoutAdministrator)
{
    // Fifteen characters are long enough, so it is the tab that gets this value refused, not the
    // length.
    auto tab = reset("with\ttab inside");
    EXPECT_EQ(tab.status, 70) << tab.out;
    EXPECT_NE(tab.out.find("password"), std::string::npos) << tab.out;
    EXPECT_EQ(tab.out.find("with\ttab"), std::string::npos) << "the value is never logged: " << tab.out;
    EXPECT_EQ(one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1"), "");
    EXPECT_EQ(one("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=3"), "0");

    // This comes after the tab case, which needs an existing administrator to reach the field
    // rule. The row stays in the table, so the password still reads as "" and not "<null>".
    conn->exec("UPDATE USERS SET U_DELETED=1 WHERE U_ID=1");
    auto gone = reset("a good long password");
    EXPECT_EQ(gone.status, 70) << gone.out;
    EXPECT_EQ(one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1"), "");
}

// The dialog on a real terminal: a "*" per character (not per byte), the
// backspace of a whole multi-byte character, a mismatch asking again from the first question, too short asked
// again.
TEST_F(PwResetTest, TerminalDialog)
{
    // The Python process and the command it starts inherit this environment; with the variable
    // set, the command would take the password from there and not ask.
    unsetenv("QVINITPW");
    // until() returns the output up to and including the awaited text and keeps the rest for the
    // next call, so a prompt that arrives in the same read is not lost. On a timeout or a closed
    // terminal the script exits, and the result lines after that point are missing. The final loop
    // drains the terminal until it closes, before the exit status is collected.
    const char* script = R"PY(
import os, pty, sys, select, time, sqlite3, termios
binary, conf = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ['LANG'] = 'C.UTF-8'
    os.execv(binary, [binary, '-c', conf, '--pwreset'])
seen = b''
def until(text, timeout=60):
    global seen
    end = time.time() + timeout
    while text.encode() not in seen:
        r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        if not r:
            raise SystemExit('timeout waiting for %r in %r' % (text, seen))
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            raise SystemExit('closed waiting for %r in %r' % (text, seen))
        seen += chunk
    at = seen.index(text.encode()) + len(text)
    before, seen = seen[:at], seen[at:]
    return before
first = 'New password (min. 8 characters): '
until(first)
# Echo is off once the question shows: what is typed at once is neither
# shown nor thrown away by the change of the terminal's mode.
print('echo at the question', termios.tcgetattr(fd)[3] & termios.ECHO)
os.write(fd, b'short\r')
until('Password too short, please use a longer one.')
until(first)
# Eight characters of two bytes each; a ninth typed and taken back.
os.write(fd, 'äöüßäöüßé'.encode() + b'\x7f\r')
echo = until('New password (again): ')
print('stars', echo.count(b'*'))
print('backspace', echo.count(b'\x7f'))
os.write(fd, b'different\r')
until('Passwords are different - please try again.')
until(first)
os.write(fd, 'äöüßäöüß'.encode() + b'\r')
until('New password (again): ')
os.write(fd, 'äöüßäöüß'.encode() + b'\r')
while True:
    try:
        if not os.read(fd, 4096):
            break
    except OSError:
        break
_, status = os.waitpid(pid, 0)
print('status', os.waitstatus_to_exitcode(status))
)PY";
    auto r = testsupport::run({"python3", "-c", script, QUINTOVALE_BIN, conf});
    EXPECT_NE(r.out.find("echo at the question 0\n"), std::string::npos) << r.out;
    // Nine characters were typed, 18 bytes, and the count is taken from the raw output, where the
    // star of the erased ninth character still appears.
    EXPECT_NE(r.out.find("stars 9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("backspace 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
    std::string stored = one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1");
    // Eight characters, 16 bytes in UTF-8, must give the stored key, which shows that the erased
    // character and the mismatched attempt left nothing behind.
    auto check = testsupport::run({"python3", "-c",
        "import sys,re,hashlib,base64\n"
        "m=re.fullmatch(r'\\{PBKDF2\\}([0-9a-f]{5})\\$([A-Za-z0-9+/]{11}=)\\$([A-Za-z0-9+/]{22}==)',sys.argv[1])\n"
        "k=hashlib.pbkdf2_hmac('sha1',sys.argv[2].encode(),base64.b64decode(m.group(2)),int(m.group(1),16),16)\n"
        "print('match' if k==base64.b64decode(m.group(3)) else 'differs')\n",
        stored, "äöüßäöüß"});
    EXPECT_EQ(check.out, "match\n") << stored;
}

} // namespace
