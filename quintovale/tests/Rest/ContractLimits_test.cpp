// A contract's limits of FTP accounts, zones and hosts over the REST API
// with API keys, on SQLite and MariaDB: a customer makes objects up to its
// contract's limit and no further, its owner is not held to them, and a
// suspended service or a disabled customer makes nothing. Creations that
// race on one contract never pass its limit.

#include "RestFixture.h"

#include "server/Objects/Accounts/Account.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"

#include <atomic>
#include <thread>

namespace contractlimits_test {

using namespace resttest;

class RestContractLimits : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_WEBSPACE, Rights::HOSTING_FTP}) {
            grant(2, right);
            grant(3, right);
        }
    }

    // C200's contract, sold by its reseller R100 (the owner), on web server
    // 1 with its web space set up, and one zone "held.test" of the contract
    // to put hosts into. Both hold (2, 0), (2, 3), (2, 5) and (2, 8) on it.
    std::string contract(const std::string& name)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_OWNERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PATH, "
             "HC_GROUPNAME) VALUES (3, 2, '" + name + "', 1, 100, '/var/www/" + name + "', '" + name + "')");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + id + ", '" +
             name + "', 0, 1, '/var/www/" + name + "')");
        for (const char* permission : {"0", "3", "5", "8"})
            for (const char* customer : {"2", "3"})
                exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                     "CP_OBJECTID, CP_NEG) VALUES (" + std::string(customer) + ", 2, " + permission + ", 1, " + id +
                     ", 0)");
        exec("INSERT INTO DOMAINS (D_CONTRACTID, D_NAME, D_NAME_IDN) VALUES (" + id +
             ", 'held.test', 'held.test')");
        const std::string zone = text("SELECT D_ID FROM DOMAINS WHERE D_NAME='held.test'");
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST) VALUES (" + zone + ", '')");
        return id;
    }

    // One more object of the kind, made with the key; the n-th of its kind
    // in this test gets a name of its own.
    Reply make(const std::string& kind, const std::string& key, const std::string& contractName, int n)
    {
        const std::string tag = "n" + std::to_string(n);
        if (kind == "ftp")
            return call(key, "POST", "/webspace/" + contractName + "/ftp",
                        json{{"login", tag}, {"password", "Pass-" + tag + "-1"}, {"baseDir", "htdocs"}});
        // The reseller puts a zone on its customer's contract through the
        // customer's route.
        if (kind == "zone")
            return call(key, "POST", key == kResellerKey ? "/customers/C200/domains" : "/domains",
                        json{{"account", contractName}, {"domain", tag + ".test"}});
        return call(key, "POST", "/domains/held.test", json{{"host", tag}});
    }
    // What the contract holds of the kind, counted as the permits count.
    std::string held(const std::string& kind, const std::string& id)
    {
        if (kind == "ftp")
            return text("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_TYPE=1 AND AC_CONTRACTID=" + id);
        if (kind == "zone")
            return text("SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=" + id);
        return text("SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND SD_HOST<>'' AND "
                    "D_CONTRACTID=" + id);
    }
    // The column of the kind's limit; the zone itself is the one zone the
    // contract starts with.
    static std::string column(const std::string& kind)
    {
        return kind == "ftp" ? "HC_FTPACCOUNTS" : kind == "zone" ? "HC_EXTDOMAINS" : "HC_SUBDOMAINS";
    }
    static std::string field(const std::string& kind)
    {
        return kind == "ftp" ? "login" : kind == "zone" ? "domain" : "host";
    }
};

// Each row: the kind, its limit, how many the contract already holds (the
// zone kind starts with its one zone), and whether one more is made. A
// refusal names the field and what is left, as the mailboxes' limits do.
TEST_P(RestContractLimits, ACustomerMakesObjectsUpToItsContractsLimit)
{
    const struct Case {
        const char* kind;
        int limit;
        int existing;
        bool made;
    } cases[] = {
        {"ftp", 0, 0, false},  {"ftp", 2, 1, true},   {"ftp", 2, 2, false},  {"ftp", -1, 3, true},
        {"zone", 1, 1, false}, {"zone", 3, 2, true},  {"zone", 0, 1, false}, {"zone", -1, 4, true},
        {"host", 0, 0, false}, {"host", 1, 0, true},  {"host", 2, 2, false}, {"host", -1, 2, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        const std::string kind = c.kind;
        SCOPED_TRACE(kind + " limit " + std::to_string(c.limit) + ", holding " + std::to_string(c.existing));
        const std::string name = "lim" + std::to_string(row++);
        const std::string id = contract(name);
        exec("UPDATE HOSTINGCONTRACTS SET " + column(kind) + "=-1 WHERE HC_ID=" + id);
        int n = 0;
        for (int have = kind == "zone" ? 1 : 0; have < c.existing; ++have) {
            Reply pre = make(kind, kC200Key, name, n++);
            ASSERT_EQ(pre.status, 201) << pre.body;
        }
        exec("UPDATE HOSTINGCONTRACTS SET " + column(kind) + "=" + std::to_string(c.limit) + " WHERE HC_ID=" + id);
        Reply r = make(kind, kC200Key, name, n++);
        if (c.made) {
            EXPECT_EQ(r.status, 201) << r.body;
            EXPECT_EQ(held(kind, id), std::to_string(c.existing + 1));
        } else {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(r.doc["detail"], (json{{field(kind), "Limit exceeded (available: 0)"}})) << r.body;
            EXPECT_EQ(held(kind, id), std::to_string(c.existing));
        }
        exec("DELETE FROM SUBDOMAINS WHERE SD_DOMAINID IN (SELECT D_ID FROM DOMAINS WHERE D_CONTRACTID=" + id + ")");
        exec("DELETE FROM DOMAINS WHERE D_CONTRACTID=" + id);
    }
}

// The owner set the limits and may put more on the contract; C200, whose
// contract it is, may not.
TEST_P(RestContractLimits, TheOwnerIsNotHeldToTheLimitsItSet)
{
    const std::string id = contract("owned");
    exec("UPDATE HOSTINGCONTRACTS SET HC_FTPACCOUNTS=0, HC_EXTDOMAINS=1, HC_SUBDOMAINS=0 WHERE HC_ID=" + id);
    for (const char* kind : {"ftp", "zone", "host"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(make(kind, kC200Key, "owned", 1).status, 400);
        Reply byOwner = make(kind, kResellerKey, "owned", 2);
        EXPECT_EQ(byOwner.status, 201) << byOwner.body;
    }
}

// A suspended service makes nothing of its kind, whatever the limit and
// whoever asks; a disabled customer, here the reseller above C200, none at
// all. The refusal says why.
TEST_P(RestContractLimits, SuspendedServicesAndDisabledCustomersMakeNothing)
{
    const std::string id = contract("held");
    exec("UPDATE HOSTINGCONTRACTS SET HC_FTPACCOUNTS=-1, HC_EXTDOMAINS=-1, HC_SUBDOMAINS=-1 WHERE HC_ID=" + id);
    const struct Case {
        const char* what;
        const char* locked;   // HC_LOCKED_V3
        const char* reseller; // CUST_LOCKED of R100
        const char* kind;
        const char* key;
        const char* reason; // null: made
    } cases[] = {
        {"FTP suspended", "128", "0", "ftp", "c200", "Account is suspended"},
        {"FTP suspended, the owner asks", "128", "0", "ftp", "owner", "Account is suspended"},
        {"FTP locked: the service runs", "64", "0", "ftp", "c200", nullptr},
        {"mail suspended: FTP is not", "16", "0", "ftp", "c200", nullptr},
        {"web space suspended: no zone", "2", "0", "zone", "c200", "Account is suspended"},
        {"web space suspended: no host", "2", "0", "host", "c200", "Account is suspended"},
        {"the reseller above disabled", "0", "2", "host", "c200", "Account is disabled"},
        {"the reseller above disabled, FTP", "0", "2", "ftp", "c200", "Account is disabled"},
        {"the reseller above only locked", "0", "1", "zone", "c200", nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec(std::string("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=") + c.locked + " WHERE HC_ID=" + id);
        exec(std::string("UPDATE CUSTOMERS SET CUST_LOCKED=") + c.reseller + " WHERE CUST_ID=2");
        const std::string before = held(c.kind, id);
        Reply r = make(c.kind, std::string(c.key) == "owner" ? kResellerKey : kC200Key, "held", n++);
        if (!c.reason) {
            EXPECT_EQ(r.status, 201) << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.doc["detail"], (json{{field(c.kind), c.reason}})) << r.body;
        EXPECT_EQ(held(c.kind, id), before);
    }
}

// Creations racing on one contract, each on its own connection in its own
// transaction as the handlers run them: the permit's count and the new
// row never let more through than the limit, round after round.
TEST_P(RestContractLimits, ParallelCreationsNeverPassTheLimit)
{
    const std::string id = contract("raced");
    const unsigned long contractId = std::stoul(id);
    exec("UPDATE HOSTINGCONTRACTS SET HC_EXTDOMAINS=4 WHERE HC_ID=" + id);
    constexpr int kRounds = 25, kThreads = 6;
    for (int round = 0; round < kRounds; ++round) {
        exec("DELETE FROM DOMAINS WHERE D_CONTRACTID=" + id + " AND D_NAME<>'held.test'");
        std::atomic<int> made{0}, ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // All start together; those the pool has no connection for
                // yet wait for one to come back.
                ready++;
                while (ready < kThreads)
                    std::this_thread::yield();
                DB::Connection c = DbPool::getConnection();
                try {
                    DB::Transaction tx(c);
                    const Objects::Account account(c, contractId, "en", false);
                    if (!account.allowDomainCreation(c, 3, nullptr))
                        return;
                    const std::string name = "r" + std::to_string(round) + "t" + std::to_string(t) + ".test";
                    auto s = c.prepare("INSERT INTO DOMAINS (D_CONTRACTID, D_NAME, D_NAME_IDN) VALUES "
                                       "(:1, :2, :2)");
                    uint64_t contract = contractId;
                    s->bindUInt64(&contract);
                    s->bindString(name.c_str());
                    s->execute();
                    s.reset();
                    tx.commit();
                    made++;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
        for (std::thread& t : threads)
            t.join();
        ASSERT_EQ(text("SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=" + id), "4") << "round " << round;
        ASSERT_EQ(made.load(), 3) << "round " << round;
    }
}

QV_ON_BOTH_BACKENDS(RestContractLimits);

} // namespace contractlimits_test
