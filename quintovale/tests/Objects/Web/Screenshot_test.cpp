// The screenshot rows on both backends: the per-customer request limit,
// the expiry sweep with the cached files, the servable picture only of a
// contract's main host within the caller's rights, and removal.

#include "CustomerFixture.h"
#include "PanelFixture.h"
#include "main/ConfigItems.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Web/Screenshot.h"
#include "TestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace screenshot_test {

namespace {

using nlohmann::json;
using Objects::Screenshot;

// Contracts 100 and 101 of customer 3 (main host 81 of 101 and host 80 of
// 100), contract 103 of customer 5; the fixture's rights give customer 3
// (2, 0) on 100 and 101, customer 5 on 100 only.
class Screenshots : public RightsTreeDb {
protected:
    // The rows go in by reference order: contract, domain, host, and last the contract's main
    // host, since that column needs a host that exists already. The configuration is loaded first
    // because Screenshot looks up its cache folder there.
    void SetUp() override
    {
        RightsTreeDb::SetUp();
        // The cache path is relative and gets resolved against base_path, so pictures are expected
        // under shots in the temporary directory, which is where row() puts them.
        std::ofstream(dir.file("panel.conf")) << "base_path = " << dir.path() << "\nscreenshot_cache_path = shots\n";
        ASSERT_TRUE(Configuration::load(dir.file("panel.conf"), ConfigItems::mainProgram(), false));
        std::filesystem::create_directory(dir.file("shots"));
        for (const auto& [id, customer] : {std::pair{100, 3}, {101, 3}, {103, 5}})
            exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (" + std::to_string(id) + ", " +
                 std::to_string(customer) + ", 'web" + std::to_string(id) + "')");
        for (const auto& [domain, contract] : {std::pair{7, 100}, {8, 101}, {9, 103}})
            exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (" + std::to_string(domain) + ", 'd" +
                 std::to_string(domain) + ".test', " + std::to_string(contract) + ")");
        // Host 82 of contract 101 is not its main host.
        for (const auto& [host, domain] : {std::pair{80, 7}, {81, 8}, {82, 8}, {90, 9}})
            exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (" + std::to_string(host) + ", " +
                 std::to_string(domain) + ", 'www')");
        exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=80 WHERE HC_ID=100");
        exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=81 WHERE HC_ID=101");
        exec("UPDATE HOSTINGCONTRACTS SET HC_MAINDOMAIN=90 WHERE HC_ID=103");
    }
    void TearDown() override
    {
        // The defaults are static and outlive the fixture object, so a lifetime set by one test
        // would shorten the sweep in the next. Erasing a key that was never set does nothing.
        QvDefaults::_defaults.erase("webspace.screenshots.ttl");
        RightsTreeDb::TearDown();
    }

    // Takes whole seconds of any size, such as 86500, without splitting them into hours and
    // minutes. The argument must not be negative, as the cast would turn it into a huge number;
    // row() therefore writes NULL for a negative fetch age before it gets here.
    static std::string ago(long seconds)
    {
        Date d;
        d.subtractHMS(0, 0, static_cast<unsigned long>(seconds));
        return d.format("%Y-%m-%d %H:%M:%S");
    }

    // A row of the host; a fetched one with a file of that name in the
    // cache unless the name starts with "gone".
    uint64_t row(int host, int status, long createdAgo, const std::string& file = "", long fetchedAgo = -1,
                 int deleted = 0)
    {
        exec("INSERT INTO SCREENSHOTS (S_SUBDOMAINID, S_FILENAME, S_DELETE, S_CREATED, S_FETCHED, S_STATUS) VALUES (" +
             std::to_string(host) + ", " + (file.empty() ? "NULL" : "'" + file + "'") + ", " +
             std::to_string(deleted) + ", '" + ago(createdAgo) + "', " +
             (fetchedAgo < 0 ? "NULL" : "'" + ago(fetchedAgo) + "'") + ", " + std::to_string(status) + ")");
        // rfind with start position 0 can match only at the beginning, so this is a prefix test. A
        // "gone" name leaves a row that points to a file which does not exist.
        if (!file.empty() && file.rfind("gone", 0) != 0)
            std::ofstream(dir.file("shots/" + file)) << "png";
        return conn->lastInsertId();
    }

    uint64_t count(const std::string& where = "1=1")
    {
        auto s = conn->prepare(("SELECT COUNT(*) FROM SCREENSHOTS WHERE " + where).c_str());
        s->execute();
        return s->fetchRow()->uint64(static_cast<unsigned short>(0));
    }

    // Turns the outcome into text so that one comparison checks both the refusal and its wording.
    // Only ObjectExistsException is translated; another exception escapes and fails the test.
    std::string limitFor(const TestCaller& caller)
    {
        try {
            Screenshot::checkRateLimit(*conn, caller);
            return "passes";
        } catch (const basic_Object::ObjectExistsException& e) {
            return e.what();
        }
    }

    testsupport::TempDir dir{"qvshots"};
    TestCaller customer3{3, 4, "en"}, customer5{5, 7, "en"}, customer4{4, 6, "en"};
};

TEST_P(Screenshots, TenRequestsAMinutePerCustomer)
{
    const std::string refused = "Too many screenshots requested - please try again later.";
    // Nine of customer 3 in the last minute over both contracts, failed
    // ones too; older ones, another customer's and a gone host's count not.
    for (int i = 0; i < 5; ++i)
        row(80, 0, 10);
    for (int i = 0; i < 3; ++i)
        row(81, 2, 30);
    // Well inside and well outside the minute: the clock moves on while a
    // loaded machine runs the checks.
    row(81, 1, 50, "a1b2c3.png", 45);
    row(81, 0, 70);
    row(81, 0, 300);
    for (int i = 0; i < 10; ++i)
        row(90, 0, 5);
    // Without a host there is no path through domain and contract to a customer, so this recent
    // row must not raise anyone's count.
    exec("INSERT INTO SCREENSHOTS (S_SUBDOMAINID, S_CREATED, S_STATUS) VALUES (NULL, '" + ago(1) + "', 0)");
    // Customer 3 has 5 + 3 + 1 = 9 rows inside the minute; the rows aged 70 and 300 seconds are
    // out. Had one of them counted, the total would be 10 and the check would refuse.
    EXPECT_EQ(limitFor(customer3), "passes");
    EXPECT_EQ(limitFor(customer5), refused);
    // The tenth row reaches the limit: the check refuses as soon as ten recent rows exist.
    row(80, 0, 0);
    EXPECT_EQ(limitFor(customer3), refused);
    EXPECT_EQ(limitFor(customer4), "passes");
}

TEST_P(Screenshots, TheSweepKeepsFetchedPicturesTheirLifetimeAndRequestsTwoHours)
{
    // Created and fetched 86000 seconds ago, far beyond two hours, yet kept: a fetched picture is
    // judged by its lifetime alone. Together with the 86500 of the next row this brackets a
    // default of one day, 86400 seconds.
    const uint64_t fresh = row(80, 1, 86000, "fresh1.png", 86000);
    row(80, 1, 90000, "stale1.png", 86500);
    // The sweep has to drop this row although its file is missing already, unlike remove(), which
    // refuses in that case.
    row(81, 1, 90000, "gone01.png", 86500);
    const uint64_t waiting = row(81, 0, 119 * 60);
    row(81, 2, 121 * 60);
    row(81, 0, 121 * 60);
    Screenshot::cleanupExpired(*conn);
    // Six rows went in and four go: both pictures past their lifetime, and the failed and the
    // unanswered request aged 121 minutes.
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(count("S_ID=" + std::to_string(fresh)), 1u);
    EXPECT_EQ(count("S_ID=" + std::to_string(waiting)), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("shots/fresh1.png")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("shots/stale1.png")));

    // A shorter lifetime, counted from the fetch.
    QvDefaults::_defaults["webspace.screenshots.ttl"] = "600";
    // Created 90000 but fetched only 500 seconds ago, so it survives a lifetime of 600 only if the
    // age is counted from the fetch. fresh1.png, at 86000, now goes.
    row(80, 1, 90000, "young1.png", 500);
    Screenshot::cleanupExpired(*conn);
    // Limited to fetched rows because the waiting request of 119 minutes is still there and is not
    // subject to the lifetime.
    EXPECT_EQ(count("S_STATUS=1"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("shots/fresh1.png")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("shots/young1.png")));
}

TEST_P(Screenshots, OnlyAFetchedPictureOfAMainHostTheCallerMaySeeIsServed)
{
    row(81, 1, 10, "main01.png", 5);
    row(82, 1, 10, "other1.png", 5);
    row(81, 1, 10, "marked.png", 5, 1);
    row(81, 2, 10, "failed.png");
    row(90, 1, 10, "cust51.png", 5);
    const Screenshot shot(*conn, "main01.png", customer3);
    EXPECT_EQ(shot.filename(), dir.file("shots/main01.png"));
    EXPECT_TRUE(shot.hasFetched());
    const json j = shot;
    EXPECT_EQ(j.value("status", ""), "ok");
    EXPECT_EQ(j.value("name", ""), "main01.png");
    // 19 characters are a date and time to the second, with no fraction or zone. A missing member
    // would give the empty default and fail here with size 0.
    EXPECT_EQ(j.value("fetched", "").size(), 19u);
    struct Case {
        const char* what;
        const char* name;
        const TestCaller* caller;
    } refused[] = {
        {"a host that is not the main host", "other1.png", &customer3},
        {"a picture marked deleted", "marked.png", &customer3},
        {"a failed request", "failed.png", &customer3},
        {"another customer's contract", "cust51.png", &customer3},
        {"a contract the customer holds no right on", "main01.png", &customer5},
        {"a customer without rights", "main01.png", &customer4},
        {"a name that only looks like SQL", "x' OR '1'='1", &customer3},
    };
    // Each case ends in the same NotFoundException, so the caller cannot tell a forbidden picture
    // from one that does not exist. main01.png was served to customer 3 above, which leaves the
    // caller as the only reason for its two refusals.
    for (const Case& c : refused)
        EXPECT_THROW(Screenshot(*conn, c.name, *c.caller), basic_Object::NotFoundException) << c.what;
}

TEST_P(Screenshots, RemovalTakesTheFileAndKeepsTheRowWhenTheFileCannotGo)
{
    row(81, 1, 10, "keep01.png", 5);
    row(81, 1, 10, "gone02.png", 5);
    row(81, 0, 10);
    row(80, 0, 10);
    {
        auto s = conn->prepare("SELECT * FROM SCREENSHOTS WHERE S_FILENAME='gone02.png'");
        s->execute();
        Screenshot missing(s->fetchRow());
        // Releases the statement before remove() and count() use the same connection; the object
        // has been built from the row by then.
        s.reset();
        EXPECT_THROW(missing.remove(*conn), basic_Object::NotAvailableException);
        // The row has to stay when the file cannot be deleted, otherwise nothing would record the
        // failed removal.
        EXPECT_EQ(count("S_FILENAME='gone02.png'"), 1u);
    }
    // Taken out by hand so that the clean-up of host 81 meets just one picture with its file and
    // one request without a file name.
    exec("DELETE FROM SCREENSHOTS WHERE S_FILENAME='gone02.png'");
    Screenshot::cleanupBySubdomainId(*conn, 81);
    EXPECT_EQ(count("S_SUBDOMAINID=81"), 0u);
    // The row left over is the request of host 80, which shows that the clean-up keeps to the host
    // it was given.
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("shots/keep01.png")));
    // A host without pictures: nothing to do.
    EXPECT_NO_THROW(Screenshot::cleanupBySubdomainId(*conn, 82));
    EXPECT_EQ(count(), 1u);
}

TEST_P(Screenshots, AFailedRequestKeepsItsMessageCutToTheColumn)
{
    // row() inserts the request as status 0 and returns its S_ID, so the error state read back
    // below comes from setError() alone. Of the 300 characters 200 remain.
    Screenshot::setError(*conn, row(81, 0, 0), std::string(300, 'e'));
    auto s = conn->prepare("SELECT * FROM SCREENSHOTS");
    s->execute();
    const Screenshot failed(s->fetchRow());
    s.reset();
    const json j = failed;
    EXPECT_EQ(j.value("status", ""), "error");
    EXPECT_EQ(j.value("message", "").size(), 200u);
    // S_FETCHED is NULL for a request that never got a picture, and the member is then left out
    // instead of being sent empty.
    EXPECT_FALSE(j.contains("fetched"));
    EXPECT_EQ(j.value("subdomainId", 0u), 81u);
}

QV_ON_BOTH_BACKENDS(Screenshots);

} // namespace

} // namespace screenshot_test
