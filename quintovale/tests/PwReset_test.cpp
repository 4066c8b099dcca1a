// `quintovale --pwreset` run as its users run it, against a real SQLite
// panel database; the stored hash is checked by Python's own PBKDF2.

#include "server/Maintenance/DbSchema.h"

#include "TestSupport.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

// Runs the quintovale program with --pwreset as a child process, then reads the panel database to
// see what changed. SetUp creates the schema in a temporary directory and writes a configuration
// naming that same database file, so program and test work on the same data. The password travels
// in the environment variable QVINITPW, and stored values are read back over the test's own
// connection, which stays open meanwhile.
class PwResetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_unique<DB::Driver>("sqlite", QV_DB_DRIVER_BUILD_DIR);
        conn.reset(driver->connect("", (tmp / "panel.db").c_str(), "", "", "create"));
        DbSchema::create(*driver, *conn);
        conf = tmp / "quintovale.conf";
        std::ofstream(conf) << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
                            << "db_driver = sqlite\n"
                            << "db_name = " << (tmp / "panel.db") << "\n";
    }
    // reset changes this process's own environment, so the variable would otherwise reach later
    // tests.
    void TearDown() override { unsetenv("QVINITPW"); }

    testsupport::RunResult reset(const char* password)
    {
        // Null and "" are different cases: an unset variable and one that is set but empty.
        if (password)
            setenv("QVINITPW", password, 1);
        else
            unsetenv("QVINITPW");
        // Standard input is a pipe: no terminal to ask on.
        return testsupport::run({QUINTOVALE_BIN, "-c", conf, "--pwreset"});
    }

    // First column of the first row; "<null>" stands for SQL NULL and for no row, so neither
    // passes for an empty text.
    std::string one(const std::string& sql)
    {
        std::unique_ptr<DB::Statement> st(conn->prepare(sql.c_str()));
        st->execute();
        DB::Row* row = st->fetchRow();
        const char* v = row ? (*row)[static_cast<unsigned short>(0)] : nullptr;
        return v ? v : "<null>";
    }

    testsupport::TempDir tmp{"qvpwreset"};
    std::string conf;
    // Declared before conn: members are destroyed in reverse order, so the connection goes before
    // its driver.
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;
};

TEST_F(PwResetTest, RefusesMissingAndShortPasswords)
{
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
        // Still empty after each refusal; the cases share one database, so a stray write would
        // show.
        EXPECT_EQ(one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1"), "");
    }
}

TEST_F(PwResetTest, StoresAVerifiableHashAndSwitchesSecondFactorsOff)
{
    // Both start at 1, so the zeros below come from the reset and not from column defaults.
    conn->exec("UPDATE USERS SET U_OTPTYPE=1, U_2FA=1 WHERE U_ID=1");
    auto r = reset("correct horse");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Resetting password for account 'admin' via environment variable QVINITPW ..."),
        std::string::npos)
        << r.out;
    std::string stored = one("SELECT U_PASSWORD FROM USERS WHERE U_ID=1");
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    // The pattern wants five hex digits of iteration count (493e0 is 300000), then in base64 an
    // 8-byte salt and a 16-byte key. A mismatch raises in Python, so "match" is not printed.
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
}

} // namespace
