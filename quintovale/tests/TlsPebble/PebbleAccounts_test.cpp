// The provider registration and the account runs with the real
// certwright.vevi of this tree against Debian's pebble, as the panel runs
// them: a provider file read at start registers the provider (its new
// account inputs come from the module), an account is created at the
// authority with the parameters the module asked for and stored with its
// account object encrypted, and deactivated there again. The panel side
// runs on SQLite; pebble and the trust in its CA come from the module's
// own test fixture.

#include "CertwrightTest.h"
#include "TlsModuleDouble.h"

#include "ProcessTestSupport.h"

#include "server/Certwright.h"
#include "server/Maintenance/DbSchema.h"
#include "server/Objects/Tls/TlsAccount.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/ProcessManager.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/EventLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pebbleaccounts_test {

namespace {

using json = nlohmann::json;

// A caller without a login: it fills the inherited fields directly. The real ids equal the acting
// ones, so nobody acts on another's behalf.
struct Caller : UserInfo {
    Caller()
    {
        _customerId = 1;
        _userId = 1;
        _realCustomerId = 1;
        _realUserId = 1;
        _userLanguage = "en";
    }
};

// Member order matters: conn is declared last and so destroyed first, before the driver that made
// it, and the directories go last.
class PebbleAccounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp skips the test body, so a missing CA or authority shows here
        // under its own name and not as a failed module run.
        ASSERT_EQ(cwtest::trustError, "") << "the test CA could not be trusted";
        ASSERT_FALSE(cwtest::stateOf("PEBBLE_DIRECTORY").empty());
        // The link's name carries the module name that the provider file gives as "vevi"; the
        // program behind it is the one just built.
        ASSERT_EQ(symlink(CERTWRIGHT_BINARY, (modules.path() + "/certwright.vevi").c_str()), 0);
        Certwright::setModuleDirectory(modules.path());
        // The test's own connection; the module runs' results take theirs
        // from the pool, on the loop thread, as in the panel.
        conn.reset(driver.connect("", tmp.file("panel.db").c_str(), "", "", "create"));
        // The schema comes before the rest: the pool opens the same panel.db, and
        // ensureProductColumns alters SSLCERTS, which must exist by then.
        DbSchema::create(driver, *conn);
        DbPool::init("", tmp.file("panel.db"), "", "", "sqlite", "", QV_DB_DRIVER_BUILD_DIR);
        Crypt::init(*conn);
        tlstest::ensureProductColumns(*conn);
        ProcessManager::init(loop);
    }
    void TearDown() override
    {
        // Module runs are stopped before the connections go, since their results would still want
        // one from the pool.
        ProcessManager::killAll();
        ProcessManager::cleanup();
        conn.reset();
        DbPool::cleanup();
        // The module directory is static state that outlives the fixture; left set, it would point
        // a later test at this one's directory.
        Certwright::setModuleDirectory("");
    }
    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row && !row->isNull(static_cast<unsigned short>(0)) ? row->string(static_cast<unsigned short>(0))
                                                                   : "<none>";
    }

    testsupport::TempDir tmp{"qvpebbleacct"};
    testsupport::TempDir modules{"qvpebblemod"};
    EventLoop loop;
    DB::Driver driver{"sqlite", QV_DB_DRIVER_BUILD_DIR};
    std::unique_ptr<DB::Connection> conn;
};

TEST_F(PebbleAccounts, AProviderFileRegistersAndAnAccountIsCreatedAndDeactivatedAtTheAuthority)
{
    const std::string etc = tmp.file("etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    const json file = {{"module", "vevi"},
                       {"providers", json::array({{{"name", "Pebble"},
                                                   {"description", "Debian's test authority"},
                                                   {"logo", "pebble.svg"},
                                                   {"priority", 10},
                                                   {"website", ""},
                                                   {"configuration",
                                                    {{"directory", cwtest::stateOf("PEBBLE_DIRECTORY")}}}}})}};
    std::ofstream(etc + "/tls-pebble.json") << file.dump();
    // Captures from DEBUG up, so that the search for key material further down sees the most
    // talkative lines too.
    testsupport::CaptureChannel log(Log::DEBUG);
    EXPECT_EQ(Certwright::loadProviders(*conn, loop, etc), 0);
    // A lower number is more severe, so a line at ERR or worse fails the test.
    for (const auto& [level, line] : log.got)
        EXPECT_GT(level, Log::ERR) << line;
    ASSERT_NE(text("SELECT SP_CONFIG_TS FROM SSLPROVIDERS WHERE SP_NAME='Pebble'"), "<null>");
    const json inputs = json::parse(text("SELECT SP_CFG_NEWACCOUNT FROM SSLPROVIDERS"));
    ASSERT_TRUE(inputs["params"].contains("termsOfServiceAgreed")) << inputs.dump();

    // Lives to the end of the test, so it outlasts both runs and the loaded account that gets its
    // address.
    Caller caller;
    auto account = std::make_unique<Objects::TlsAccount>(
        *conn, json{{"provider", "Pebble"}, {"params", {{"termsOfServiceAgreed", true},
                                                         {"contact", json::array({"admin@example.org"})}}}},
        "en");
    bool done = false, ok = false;
    std::string message;
    uint64_t id = 0;
    // The account is handed over here, so the new id has to be taken from the object the callback
    // receives. The callback's text parameter hides the fixture's text() inside it.
    Objects::TlsAccount::asyncCreate(
        std::move(account), caller,
        [&](Objects::TlsAccount::RunEnd end, const Objects::TlsAccount& made, const std::string& text) {
            done = true;
            ok = end == Objects::TlsAccount::RunEnd::Done;
            message = text;
            id = made.getId();
        });
    // Turns the loop on this thread until the callback has run. It is an ASSERT because the checks
    // below need the finished result.
    ASSERT_TRUE(proctest::runUntil(loop, [&] { return done; }, 40));
    ASSERT_TRUE(ok) << message;
    ASSERT_NE(id, 0u);
    const std::string stored = text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS");
    // This check alone would also pass for an object without a key; together with the one on the
    // decrypted text it shows that the key is stored, and stored encrypted.
    EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
    const std::string object = Crypt::decrypt(stored);
    EXPECT_NE(object.find("PRIVATE KEY"), std::string::npos) << "the account's key is in the account object";
    // rfind from position 0 gives 0 only for a prefix. A missing url becomes "" and yields npos,
    // which fails as well.
    EXPECT_EQ(json::parse(object).value("url", "").rfind("https://", 0), 0u) << "the authority's account URL";
    for (const auto& [level, line] : log.got)
        EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;

    // Loaded anew by id, so the deactivation works from what the database holds and not from the
    // object the creation left in memory.
    auto loaded = std::make_unique<Objects::TlsAccount>(*conn, id, "en", &caller);
    // Without this reset runUntil would return at once, and the checks would see the creation's ok
    // and message.
    done = false;
    Objects::TlsAccount::asyncDeactivate(
        std::move(loaded), caller,
        [&](Objects::TlsAccount::RunEnd end, const Objects::TlsAccount&, const std::string& text) {
            done = true;
            ok = end == Objects::TlsAccount::RunEnd::Done;
            message = text;
        });
    ASSERT_TRUE(proctest::runUntil(loop, [&] { return done; }, 40));
    EXPECT_TRUE(ok) << message;
    // A successful deactivation also removes the panel's row. text() returns a string, hence "0".
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "0");
}

} // namespace

} // namespace pebbleaccounts_test
