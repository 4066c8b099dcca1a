// The DNS change journal on both backends: which rows each operation writes
// and deletes for which name servers of a zone's template, and how the
// zone's serial rises. Template 1 has the primary 10, an own secondary 11
// and an external secondary 7; template 2 has no primary.

#include "CustomerFixture.h"

#include "server/Dns/DnsLog.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include "TestSupport.h"

#include <atomic>
#include <set>
#include <thread>

namespace dnslog_test {

// Each test calls DnsLog on the fixture's own connection and then compares the whole journal and
// the zone's serial with what it expects. The zones differ in their template: 20 has the full one,
// 21 has one without a primary, and 22 points at none, so the last two tell "nothing to write"
// from "cannot be done".
class DnsJournal : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        // The template fills its first and third secondary slots and leaves the second unset, so
        // the servers must be gathered across a gap. A slot type of 0 appears in the journal as
        // server type 1 (an own server), a slot type of 1 as server type 2 (an external one).
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_PRISRV, DT_SEC1TYPE, DT_SEC1SRV, DT_SEC3TYPE, DT_SEC3SRV) VALUES "
             "(1, 10, 0, 11, 1, 7)");
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_SEC1TYPE, DT_SEC1SRV) VALUES (2, 0, 11)");
        // The serial lies far before today, so the first raise must jump to the day's base and
        // cannot be mistaken for a step of one.
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_SERIAL) VALUES (20, 'example.org', 1, 2001010101)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID, D_SERIAL) VALUES (21, 'noprimary.example', 2, 7)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_DNSSETID) VALUES (22, 'untemplated.example', 0)");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (30, 20, 'www')");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (31, 21, 'shop')");
    }

    // The journal as "objtype/objid/srvtype/srvid/event/data/datatype" rows.
    std::vector<std::string> journal()
    {
        // The order by OL_ID lets tests compare the rows as a list in the order they were written,
        // which shows whether a row was kept or written anew.
        auto s = conn->prepare(
            "SELECT OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, OL_DATA, OL_DATATYPE FROM OBJECTLOG "
            "ORDER BY OL_ID");
        s->execute();
        std::vector<std::string> out;
        while (DB::Row* r = s->fetchRow()) {
            std::string line;
            // NULL becomes "-", so a column that was not set stays distinct from a stored 0 or an
            // empty text.
            for (unsigned short i = 0; i < 7; ++i)
                line += std::string(i ? "/" : "") + (r->isNull(i) ? "-" : r->string(i));
            out.push_back(line);
        }
        return out;
    }
    uint32_t serial(uint64_t zone)
    {
        return static_cast<uint32_t>(number("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=" + std::to_string(zone)));
    }
    static uint32_t todaysBase()
    {
        // The serial has the form YYYYMMDDnn, starting at 01: 19 December 2026 gives 2026000000 +
        // 120000 + 1900 + 1 = 2026121901.
        const Date now;
        return now.getYear() * 1000000u + now.getMonth() * 10000u + now.getDay() * 100u + 1u;
    }
};

// The base is passed in rather than taken from the clock, so the cases hold on any day.
TEST(DnsSerial, RisesToTheDayOrByOneAndWrapsAsRfc1982Says)
{
    const uint32_t base = 2026121901;
    // After the 99th change the serial runs into the next day's number, 2026122000. That is still
    // below the next day's base of 2026122001, so the next day's first change rises as well.
    struct Case {
        const char* what;
        uint32_t current, expected;
    } cases[] = {
        {"an earlier day's serial", 2026121805, base},
        {"no serial yet", 0, base},
        {"the day's base", base, base + 1},
        {"the day's 99th change", 2026121999, 2026122000},
        {"a serial ahead of the date", 2031010104, 2031010105},
        // Past the top of the 32-bit space the serial wraps to 0 (an
        // increase in serial arithmetic), then jumps to the day.
        {"the highest serial", 4294967295u, 0},
        {"above the signed range", 2147483648u, 2147483649u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DnsLog::nextSerial(c.current, base), c.expected) << c.what;
}

TEST_P(DnsJournal, DomainAddWritesOneAddZoneRowPerServerOfTheTemplate)
{
    // The template comes as an argument here, and the zone's serial stays as it was: adding a zone
    // journals rows but is no change of its contents.
    EXPECT_TRUE(DnsLog::domainAdd(*conn, 20, 1));
    EXPECT_EQ(journal(), (std::vector<std::string>{"1/20/1/10/1/-/-", "1/20/1/11/1/-/-", "1/20/2/7/1/-/-"}));
    EXPECT_EQ(serial(20), 2001010101u);

    // Capturing starts only now, so the last line held must come from the failing call below.
    testsupport::CaptureChannel log(Log::DEBUG);
    EXPECT_FALSE(DnsLog::domainAdd(*conn, 20, 99));
    EXPECT_EQ(journal().size(), 3u);
    ASSERT_FALSE(log.got.empty());
    EXPECT_EQ(log.got.back(), std::make_pair(Log::ERR, std::string("Can't add domain to object log: invalid DNS template")));
}

TEST_P(DnsJournal, DomainUpdateJournalsThePrimaryOnly)
{
    // The type goes in by pointer because 0 is a valid type: a null pointer is journalled as NULL
    // ("-"), a pointer to 0 as "0".
    const int type = 0;
    EXPECT_TRUE(DnsLog::domainUpdate(*conn, 20, nullptr));
    EXPECT_TRUE(DnsLog::domainUpdate(*conn, 20, &type));
    // A template without primary: nothing to journal, and no failure.
    EXPECT_TRUE(DnsLog::domainUpdate(*conn, 21, nullptr));
    EXPECT_EQ(journal(), (std::vector<std::string>{"1/20/1/10/2/-/-", "1/20/1/10/2/-/0"}));
    testsupport::CaptureChannel log(Log::DEBUG);
    // Zone 22 has template number 0, which matches no row. Unlike the missing primary of zone 21,
    // this counts as a failure.
    EXPECT_FALSE(DnsLog::domainUpdate(*conn, 22, nullptr));
    ASSERT_FALSE(log.got.empty());
    EXPECT_EQ(log.got.back().second, "Can't update domain in object log: invalid DNS template");
}

TEST_P(DnsJournal, HostChangesGoToThePrimaryAndRaiseTheSerialEachTime)
{
    EXPECT_TRUE(DnsLog::subdomainUpdate(*conn, 30, 16));
    const uint32_t first = serial(20);
    EXPECT_EQ(first, todaysBase());
    EXPECT_TRUE(DnsLog::subdomainUpdate(*conn, 30, 1));
    EXPECT_EQ(serial(20), first + 1);
    // A removal is given the zone and the host's name, not the id of a host row, and the name
    // travels in the data column.
    EXPECT_TRUE(DnsLog::subdomainDelete(*conn, 20, "old"));
    EXPECT_EQ(serial(20), first + 2);
    // The removal is a zone row keyed by the zone: the host row may be gone.
    EXPECT_EQ(journal(), (std::vector<std::string>{"2/30/1/10/4/-/16", "2/30/1/10/4/-/1", "1/20/1/10/5/old/-"}));

    // Without a primary nothing is written, but the serial still rises.
    EXPECT_TRUE(DnsLog::subdomainUpdate(*conn, 31, 0));
    EXPECT_TRUE(DnsLog::subdomainDelete(*conn, 21, "gone"));
    EXPECT_EQ(journal().size(), 3u);
    // Zone 21 began at 7: the update lifts it to the day's base and the removal adds one.
    EXPECT_EQ(serial(21), todaysBase() + 1);
}

TEST_P(DnsJournal, UnknownHostsAndZonesWriteNothingAndSaySo)
{
    testsupport::CaptureChannel log(Log::DEBUG);
    EXPECT_FALSE(DnsLog::subdomainUpdate(*conn, 999, 1));
    EXPECT_FALSE(DnsLog::subdomainDelete(*conn, 22, "www"));
    EXPECT_FALSE(DnsLog::domainDelete(*conn, 22));
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(serial(20), 2001010101u);
    // Capturing takes lines of lower levels too, so only the errors are picked out. The comparison
    // then demands exactly one per failed call, in the order of the calls.
    std::vector<std::string> errors;
    for (const auto& [level, text] : log.got)
        if (level == Log::ERR)
            errors.push_back(text);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Can't add subdomain update to object log: invalid DNS template (SD_ID=999)",
                          "Can't add subdomain update (DEL) to object log: invalid DNS template",
                          "Can't add domain to object log: invalid domain or DNS template",
                      }));
}

TEST_P(DnsJournal, DomainDeleteReplacesThePendingRowsOfEveryServer)
{
    DnsLog::domainAdd(*conn, 20, 1);
    DnsLog::domainUpdate(*conn, 20, nullptr);
    DnsLog::subdomainDelete(*conn, 20, "old");
    DnsLog::subdomainUpdate(*conn, 30, 1);
    // A removal of the zone already pending for server 11. The expected journal keeps it and gains
    // a second one, since deleting a zone clears its pending adds, updates and host removals but
    // not earlier zone removals.
    DnsLog::insertDomEntry(*conn, DnsLog::DEL_ZONE, 20, 1, 11, "example.org", nullptr);
    // Another zone's and another server's rows stay.
    DnsLog::insertDomEntry(*conn, DnsLog::ADD_ZONE, 21, 1, 11, nullptr, nullptr);
    // Server 12 is not in template 1, so its row must survive although it belongs to the same
    // zone.
    DnsLog::insertDomEntry(*conn, DnsLog::ADD_ZONE, 20, 1, 12, nullptr, nullptr);
    // The calls above have already raised the serial, so the expected value is worked out from
    // what they left.
    const uint32_t before = serial(20);

    EXPECT_TRUE(DnsLog::domainDelete(*conn, 20));
    EXPECT_EQ(journal(), (std::vector<std::string>{
                             "2/30/1/10/4/-/1",
                             "1/20/1/11/3/example.org/-",
                             "1/21/1/11/1/-/-",
                             "1/20/1/12/1/-/-",
                             "1/20/1/10/3/example.org/-",
                             "1/20/1/11/3/example.org/-",
                             "1/20/2/7/3/example.org/-",
                         }));
    EXPECT_EQ(serial(20), DnsLog::nextSerial(before, todaysBase()));
}

TEST_P(DnsJournal, RemoveNsLeavesOneDelZoneRowAndAddNsOneAddZone)
{
    DnsLog::addNs(*conn, 20, 11, 1);
    // This row is written before the host removal below, yet the expected list has the zone
    // removal after it: removeNS deletes the pending row and writes a new one.
    DnsLog::insertDomEntry(*conn, DnsLog::DEL_ZONE, 20, 1, 11, "example.org", nullptr);
    DnsLog::subdomainDelete(*conn, 20, "old");
    DnsLog::removeNS(*conn, 20, "example.org", 11, 1);
    // Server 7 has no pending rows and still gets its one removal.
    DnsLog::removeNS(*conn, 20, "example.org", 7, 2);
    EXPECT_EQ(journal(), (std::vector<std::string>{"1/20/1/10/5/old/-", "1/20/1/11/3/example.org/-",
                             "1/20/2/7/3/example.org/-"}));
}

// Writers that change one zone at once, each change in its own transaction
// and run again on a conflict as a request is: the serial must rise once for
// every committed change, or the name server and the secondaries miss some
// of them. Every fifth change of a writer is a removal: of a host, or in
// the second case of the whole zone (which leaves the host updates alone).
TEST_P(DnsJournal, ParallelChangesOfAZoneRaiseItsSerialOncePerCommittedChange)
{
    // Each writer removes at k = 4, 9, 14, 19 and 24, which makes 20 removals and 80 updates in
    // all. The limit on runs turns endless conflicts into a counted failure instead of a hang.
    constexpr int kWriters = 4, kChanges = 25, kRuns = 50;
    for (int w = 0; w < kWriters; ++w)
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST) VALUES (" + std::to_string(40 + w) + ", 20, 'h" +
             std::to_string(w) + "')");
    // The writers take their connections from the pool, set to the fixture's database, while the
    // main thread keeps using conn for the checks.
    DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
        backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
        QV_DB_DRIVER_BUILD_DIR);

    struct Case {
        const char* what;
        bool zoneRemovals;
        // The journal rows of the removals, and what each one carries.
        const char* removals;
    } cases[] = {
        {"host removals", false, "SELECT OL_DATA FROM OBJECTLOG WHERE OL_OBJTYPE=1 AND OL_OBJID=20 AND OL_EVENT=5"},
        {"zone removals", true,
            "SELECT OL_ID FROM OBJECTLOG WHERE OL_OBJTYPE=1 AND OL_OBJID=20 AND OL_EVENT=3 AND OL_SRVID=10"},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM OBJECTLOG");
        // Starting above the day's base makes every change a step of exactly one. From a lower
        // value the first change would jump, and the final serial would no longer count the
        // changes.
        const uint32_t start = todaysBase() + 5;
        exec("UPDATE DOMAINS SET D_SERIAL=" + std::to_string(start) + " WHERE D_ID=20");

        std::atomic<int> updates{0}, removals{0}, reruns{0}, failed{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int k = 0; k < kChanges; ++k) {
                    const bool remove = k % 5 == 4;
                    // The name is unique to the writer and the change, so a lost or doubled
                    // removal can be told by its name.
                    const std::string gone = "gone" + std::to_string(w) + "-" + std::to_string(k);
                    for (int run = 1;; ++run) {
                        try {
                            // Connection and transaction are made anew for each run, and the
                            // change uses this connection so that its journal row and the serial
                            // commit together or not at all.
                            DB::Connection db = DbPool::getConnection();
                            DB::Transaction tx(db);
                            const bool done = !remove ? DnsLog::subdomainUpdate(db, 40 + static_cast<uint64_t>(w), 1)
                                : c.zoneRemovals      ? DnsLog::domainDelete(db, 20)
                                                      : DnsLog::subdomainDelete(db, 20, gone.c_str());
                            tx.commit();
                            if (!done)
                                ++failed;
                            // Counted only after the commit has returned: a conflict thrown by the
                            // commit goes to the handler and is run again without having been
                            // counted.
                            ++(remove ? removals : updates);
                            break;
                        } catch (const DB::TransactionConflict&) {
                            ++reruns;
                            if (run == kRuns) {
                                ++failed;
                                break;
                            }
                        }
                    }
                }
            });
        // All writers must have ended before the counters are read, and before the locals they
        // hold by reference go away.
        for (std::thread& t : writers)
            t.join();

        EXPECT_EQ(failed, 0) << c.what;
        EXPECT_EQ(updates + removals, kWriters * kChanges) << c.what;
        // With 100 changes the serial must end at start + 100; two writers that read the same old
        // value and both committed would leave it lower.
        EXPECT_EQ(serial(20), start + static_cast<uint32_t>(updates + removals)) << c.what << ", " << reruns
                                                                                 << " reruns";
        EXPECT_EQ(number("SELECT COUNT(*) FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_EVENT=4 AND OL_SRVID=10 AND "
                         "OL_OBJID>=40 AND OL_OBJID<44"),
            static_cast<uint64_t>(updates))
            << c.what;
        // A multiset, because in the second case all entries are the same word "zone" and only
        // their number can differ.
        std::multiset<std::string> journalled, expected;
        auto s = conn->prepare(c.removals);
        s->execute();
        while (DB::Row* r = s->fetchRow())
            journalled.insert(c.zoneRemovals ? "zone" : r->string((unsigned short)0));
        for (int w = 0; w < kWriters; ++w)
            for (int k = 4; k < kChanges; k += 5)
                expected.insert(c.zoneRemovals ? "zone" : "gone" + std::to_string(w) + "-" + std::to_string(k));
        EXPECT_EQ(journalled, expected) << c.what;
    }
    DbPool::cleanup();
}

// Tests written with TEST_P run only once they are instantiated, so without this line none of the
// journal tests would run.
QV_ON_BOTH_BACKENDS(DnsJournal);

} // namespace dnslog_test
