// The search box's work on SQLite over 100,000 objects (40,000 hosting
// contracts, 40,000 domains, 20,000 mailboxes) in a reseller's tree of 100
// customers: the first page of contracts and of domains with their counts,
// as the search endpoint asks for them for the reseller, against the same
// four statements run directly through the database layer. Reports both
// times and ratio = ours / reference.
#include "BenchSmoke.h"
#include "PanelBench.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
// The tree loop, the contract loop and the bounds in the fixture derive from these sizes. A
// contract's customer is picked by i % kCustomers, so changing one size changes how many contracts
// each customer has, and with it the number of hits.
constexpr int kCustomers = 100;
constexpr int kContracts = 40000;
// Equal to kContracts, so the modulo in the domain loop gives contract i exactly domain i. With
// more domains, the numbering would wrap around and some contracts would get a second one.
constexpr int kDomains = 40000;
constexpr int kMailboxes = 20000;

// The reseller, who manages the customers below (1, 7).
struct Reseller : UserInfo {
    Reseller()
    {
        // Must stay equal to the CUST_ID of 2 that the fixture inserts and to the customer and
        // user values bound in searchDirectly. Otherwise the two sides would search different
        // scopes and the ratio would compare unlike work.
        _customerId = _realCustomerId = 2;
        _userId = _realUserId = 2;
        _userLanguage = "en";
        _timeZone = "Etc/UTC";
        _permissions = {{1, 1}, {1, 7}};
    }
};

struct Fixture {
    // Declaration order matters here: db opens a file inside dir, and conn refers to a member of
    // db. Destruction runs in reverse, so the database goes before its directory.
    testsupport::TempDir dir{"qvsearchbench"};
    servicebench::PanelDatabase db{dir / "bench.db"};
    std::unique_ptr<DB::Connection>& conn = db.conn;
    Reseller reseller;

    Fixture()
    {
        // Frees SRV_ID 1 for the insert that follows, whatever rows the new database starts with.
        // The mail server and every contract refer to that id.
        conn->exec("DELETE FROM SERVERS");
        conn->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (1, 'web1')");
        conn->exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (1, 1)");
        // One transaction spans the roughly 140,000 inserts below. Without it SQLite would commit
        // each statement separately and the setup would take far longer.
        conn->begin();
        // The tree is stored as nested sets: a customer's left and right bounds enclose those of
        // everyone below it. With 100 customers, right is 204, the reseller spans 2 to 203, and
        // the children fill 3 to 202 without gaps.
        const uint32_t right = 2 * kCustomers + 4;
        conn->exec(("UPDATE CUSTOMERS SET CUST_IDRIGHT=" + std::to_string(right) + " WHERE CUST_ID=1").c_str());
        conn->exec(("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) "
                    "VALUES (2, 'R100', 1, 2, " +
                    std::to_string(right - 1) + ", 2)")
                       .c_str());
        for (int c = 0; c < kCustomers; ++c) {
            // Each child is a leaf taking two consecutive numbers: c = 0 gives id 3 with bounds 3
            // and 4, c = 99 gives id 102 with bounds 201 and 202.
            const int id = 3 + c, left = 3 + 2 * c;
            conn->exec(("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, "
                        "CUST_IDLEVEL) VALUES (" +
                        std::to_string(id) + ", 'C" + std::to_string(id) + "', 2, " + std::to_string(left) + ", " +
                        std::to_string(left + 1) + ", 3)")
                           .c_str());
        }
        for (int i = 1; i <= kContracts; ++i) {
            uint64_t id = static_cast<uint64_t>(i);
            // Every tenth contract is the provider's own, out of the
            // reseller's sight; the others belong to its customers.
            uint64_t customer = i % 10 == 0 ? 1 : 3 + static_cast<uint64_t>(i % kCustomers);
            std::string name = "web" + std::to_string(i);
            std::string comment = "shop " + std::to_string(i % 1000);
            // The bind calls take no index, so their order decides which placeholder they fill.
            // They must follow :1, :2, :3, :4.
            auto hc = conn->prepare(
                "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_NAME, HC_COMMENT, HC_CUSTOMERID, HC_OWNERID, HC_SERVERID) "
                "VALUES (:1, :2, :3, :4, 2, 1)");
            hc->bindUInt64(&id);
            hc->bindString(name.c_str());
            hc->bindString(comment.c_str());
            hc->bindUInt64(&customer);
            hc->execute();
            // Module 2, permission 0 and object type 1 are the same values that searchDirectly
            // binds for the permission set. The row goes to the contract's own customer, not to
            // the reseller.
            auto cp = conn->prepare(
                "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                "CP_OBJECTID, CP_NEG) VALUES (:1, 2, 0, 1, :2, 0)");
            cp->bindUInt64(&customer);
            cp->bindUInt64(&id);
            cp->execute();
        }
        for (int i = 1; i <= kDomains; ++i) {
            uint64_t contract = static_cast<uint64_t>((i - 1) % kContracts + 1);
            std::string name = "site" + std::to_string(i) + ".example";
            auto d = conn->prepare("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) VALUES (:1, :2)");
            d->bindString(name.c_str());
            d->bindUInt64(&contract);
            d->execute();
        }
        for (int i = 1; i <= kMailboxes; ++i) {
            // With half as many mailboxes as contracts, only contracts 1 to 20,000 get one.
            // Neither timed side asks for mailboxes by name; they are part of the data volume.
            uint64_t contract = static_cast<uint64_t>((i - 1) % kContracts + 1);
            std::string name = "box" + std::to_string(i);
            auto m = conn->prepare("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, "
                                   "MB_NAME, MB_DOMAIN) VALUES (1, :1, :2, 'mail.example')");
            m->bindUInt64(&contract);
            m->bindString(name.c_str());
            m->execute();
        }
        conn->commit();
    }
};

// The four statements of the search for the reseller, written out with the
// same scope, bound the same way, without building the answer.
void searchDirectly(DB::Connection& conn, const std::string& pattern)
{
    // A FROM fragment that the statements below rely on to supply the alias PERM with a
    // CP_OBJECTID column.
    const std::string perm = Objects::SqlParts::contractPermissionSet();
    const std::string accountsOwn = " FROM " + perm +
                                    ", HOSTINGCONTRACTS WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND "
                                    "(HC_NAME LIKE :6 OR HC_COMMENT LIKE :6)";
    // Both comparisons are strict, so the reseller's own row is left out and only customers
    // beneath it match. The provider's contracts drop out too, because its bounds enclose the
    // reseller's instead of lying within them.
    const std::string accountsBelow = " FROM CUSTOMERS S, CUSTOMERS C, HOSTINGCONTRACTS WHERE S.CUST_ID=:1 AND "
                                      "C.CUST_IDLEFT > S.CUST_IDLEFT AND C.CUST_IDRIGHT < S.CUST_IDRIGHT AND "
                                      "HC_CUSTOMERID=C.CUST_ID AND HC_DELETED=0 AND (HC_NAME LIKE :6 OR HC_COMMENT "
                                      "LIKE :6)";
    const std::string domainsOwn = " FROM " + perm +
                                   ", HOSTINGCONTRACTS, DOMAINS WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND "
                                   "D_CONTRACTID=HC_ID AND (D_NAME LIKE :6 OR D_NAME_IDN LIKE :6)";
    const std::string domainsBelow = " FROM CUSTOMERS S, CUSTOMERS C, HOSTINGCONTRACTS, DOMAINS WHERE S.CUST_ID=:1 "
                                     "AND C.CUST_IDLEFT > S.CUST_IDLEFT AND C.CUST_IDRIGHT < S.CUST_IDRIGHT AND "
                                     "HC_CUSTOMERID=C.CUST_ID AND HC_DELETED=0 AND D_CONTRACTID=HC_ID AND (D_NAME "
                                     "LIKE :6 OR D_NAME_IDN LIKE :6)";
    // Order matters: even entries count, odd entries fetch a page and need the two extra binds.
    // The halves without a customer select NULL for its columns so that both sides of the UNION
    // have the same shape. A domain reached both ways gives two differing rows; GROUP BY D_ID
    // merges them, and MAX ignores the NULL and keeps the customer.
    const std::string statements[] = {
        "SELECT COUNT(*) AS MATCHES FROM (SELECT DISTINCT HC_NAME" + accountsOwn + " UNION SELECT DISTINCT HC_NAME" +
            accountsBelow + ") T1 ",
        "SELECT * FROM (SELECT DISTINCT HC_NAME, HC_OWNERID, NULL AS CUST_ID, NULL AS CUST_CID" + accountsOwn +
            " UNION SELECT DISTINCT HC_NAME, HC_OWNERID, C.CUST_ID AS CUST_ID, C.CUST_CID AS CUST_CID" +
            accountsBelow + ") T1 ORDER BY HC_NAME LIMIT :7 OFFSET :8",
        "SELECT COUNT(*) AS MATCHES FROM (SELECT DISTINCT D_ID" + domainsOwn + " UNION SELECT DISTINCT D_ID" +
            domainsBelow + ") T1 ",
        "SELECT D_ID, MAX(D_NAME) AS D_NAME, MAX(HC_OWNERID) AS HC_OWNERID, MAX(CUST_ID) AS CUST_ID, MAX(CUST_CID) "
        "AS CUST_CID FROM (SELECT D_ID, D_NAME, HC_OWNERID, NULL AS CUST_ID, NULL AS CUST_CID" +
            domainsOwn + " UNION SELECT D_ID, D_NAME, HC_OWNERID, C.CUST_ID AS CUST_ID, C.CUST_CID AS CUST_CID" +
            domainsBelow + ") T1 GROUP BY D_ID ORDER BY D_NAME, D_ID LIMIT :7 OFFSET :8",
    };
    uint32_t customer = 2, module = 2, type = 1, permission = 0, user = 2, limit = 5, offset = 0;
    for (size_t i = 0; i < 4; ++i) {
        auto s = conn.prepare(statements[i].c_str());
        s->bindUInt32(&customer);
        s->bindUInt32(&module);
        s->bindUInt32(&type);
        s->bindUInt32(&permission);
        s->bindUInt32(&user);
        // Bound once as :6, although each statement uses that placeholder several times.
        s->bindString(pattern.c_str());
        if (i % 2 == 1) {
            s->bindUInt32(&limit);
            s->bindUInt32(&offset);
        }
        s->execute();
        // Reads every row to the end, so that the time covers the complete result and not just the
        // first row.
        while (DB::Row* row = s->fetchRow())
            benchmark::DoNotOptimize(row->string(static_cast<unsigned short>(0)));
    }
}

// The term and the pattern must describe the same search, as "7" and "%7%" do; nothing here checks
// that.
void run(benchmark::State& state, const std::string& term, const std::string& pattern)
{
    // Built on the first call and shared by both benchmarks and by repeated calls of the library,
    // so the costly fill happens once and outside the timed loop.
    static Fixture f;
    // Stops the run if either search comes back null, since timing an empty answer would give a
    // meaningless ratio. These calls also touch the data once before timing starts.
    if (Objects::Account::search(*f.conn, f.reseller, term, 0, 5).is_null() ||
        Objects::Domain::search(*f.conn, f.reseller, term, 0, 5).is_null())
        throw std::runtime_error("search finds nothing");
    uint64_t calls = 0;
    double ours = 0, ref = 0;
    for (auto _ : state) {
        // Both sides run in each iteration, so the time the library itself prints covers their
        // sum. The separate figures come only from the counters below.
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(Objects::Account::search(*f.conn, f.reseller, term, 0, 5));
        benchmark::DoNotOptimize(Objects::Domain::search(*f.conn, f.reseller, term, 0, 5));
        auto t1 = Clock::now();
        searchDirectly(*f.conn, pattern);
        auto t2 = Clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        ref += std::chrono::duration<double, std::micro>(t2 - t1).count();
        calls += 1;
    }
    state.counters["ours_us"] = ours / static_cast<double>(calls);
    state.counters["sql_us"] = ref / static_cast<double>(calls);
    // A ratio of totals, not a mean of per-iteration ratios, so one odd iteration weighs only by
    // its duration.
    state.counters["ratio"] = ours / ref;
}

// A term found in many contracts and domains ("shop 7", "site7").
void BM_SearchManyHitsRatio(benchmark::State& state)
{
    // Of the 36,000 contracts below the reseller, 12,672 have a 7 in their number. The comment
    // adds no further hits, as its digits are the last ones of the name.
    run(state, "7", "%7%");
}
BENCHMARK(BM_SearchManyHitsRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

// A term found in few.
void BM_SearchFewHitsRatio(benchmark::State& state)
{
    // Matches just web39999 and site39999.example. Contract 39999 belongs to customer 3 + 99 =
    // 102, so the reseller sees it; a multiple of ten would belong to the provider.
    run(state, "39999", "%39999%");
}
BENCHMARK(BM_SearchFewHitsRatio)->Unit(benchmark::kMillisecond)->MinTime(benchsmoke::minTime(3.0));

} // namespace
