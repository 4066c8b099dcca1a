// Dynamic DNS on SQLite and MariaDB: the login of a host (its input
// rules, the stored hash, what each save writes and logs), and the update
// object of the endpoint (finding the host, both halves of the
// credentials, the rate limit over back-dated log rows, and what it does
// to the host's A and AAAA records).

#include "CustomerFixture.h"

#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/DynDns.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace dyndns_test {

namespace {

using json = nlohmann::json;
using Objects::DynDns;
using Objects::DynDnsUpdate;

class DynDnsDb : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (10, 'site.test', "
             "'site.test', 7, 1)");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID, D_ENABLED) VALUES (11, "
             "'off.test', 'off.test', 7, 1, 0)");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (100, 10, '', '')");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (101, 10, 'home', 'home')");
        exec("INSERT INTO SUBDOMAINS (SD_ID, SD_DOMAINID, SD_HOST, SD_HOST_IDN) VALUES (110, 11, 'h', 'h')");
        QvDefaults::_defaults.erase("dns.updateLimit");
        DynDnsUpdate::throttle.clear();
    }
    void TearDown() override
    {
        QvDefaults::_defaults.erase("dns.updateLimit");
        PanelDb::TearDown();
    }

    // The host's login object as the host would build it.
    DynDns loginOf(uint64_t hostId)
    {
        Objects::Domain zone(*conn, hostId == 110 ? 11 : 10, "en");
        Objects::Subdomain host(*conn, zone, hostId, "en");
        return DynDns(*conn, host, "en");
    }
    void enable(uint64_t hostId, const std::string& login, const std::string& password)
    {
        DynDns d = loginOf(hostId);
        d.edit({{"enabled", true}, {"login", login}, {"password", password}});
        d.save(*conn, admin);
    }
    uint64_t events(int event, const std::string& data)
    {
        return number("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=2 AND LOG_EVENTID=" + std::to_string(event) +
                      " AND LOG_DATA='" + data + "'");
    }
    // The host's records of a type, "data/status/ttl" by id.
    std::string records(const std::string& host, int type)
    {
        auto st = conn->prepare(("SELECT DD_DATA1, DD_STATUS, DD_TTL FROM DOMAINDATA WHERE DD_DOMAINID=10 AND DD_HOST='"
                                 + host + "' AND DD_TYPE=" + std::to_string(type) + " ORDER BY DD_ID")
                                    .c_str());
        st->execute();
        std::string out;
        while (DB::Row* row = st->fetchRow()) {
            const char* d = row->string("DD_DATA1");
            out += std::string(out.empty() ? "" : " ") + (d ? d : "-") + "/" + row->string("DD_STATUS") + "/" +
                   (row->string("DD_TTL") ? row->string("DD_TTL") : "-");
        }
        return out;
    }
    void ddlog(uint64_t host, int minutesAgo, int count)
    {
        const std::string ts = (Date() - DateDiff(0, 0, minutesAgo, 0)).format(Date::FMT_SQL);
        for (int i = 0; i < count; ++i)
            exec("INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS, DL_SRCIP, DL_NEWIP) VALUES (" + std::to_string(host) +
                 ", '" + ts + "', '198.51.100.1', '192.0.2.1')");
    }
    // The code an update request of these credentials ends with, "ok" when
    // it passes the checks.
    std::string attempt(const std::string& login, const std::string& password, const std::string& host)
    {
        try {
            DynDnsUpdate u(*conn, login, password, host, "en");
            u.enforceLimit(*conn);
            return "ok";
        } catch (const DynDnsUpdate::Exception& e) {
            return e.what();
        }
    }
};

TEST_P(DynDnsDb, ALoginIsStoredWithAFixedCountHashAndNeverShowsItsPassword)
{
    enable(101, "router", "Pass word!");
    const std::string hash = text("SELECT DD_PASSWORD FROM DYNAMICDNS WHERE DD_SUBDOMAINID=101");
    EXPECT_EQ(hash.rfind("{PBKDF2}186a0$", 0), 0u) << hash;
    EXPECT_LE(hash.size(), 64u);
    EXPECT_TRUE(Objects::User::checkPassword("Pass word!", hash.c_str()));
    EXPECT_FALSE(Objects::User::checkPassword("Pass word", hash.c_str()));
    EXPECT_EQ(text("SELECT DD_LOGIN FROM DYNAMICDNS WHERE DD_SUBDOMAINID=101"), "router");
    EXPECT_EQ(text("SELECT DD_TTL FROM DYNAMICDNS WHERE DD_SUBDOMAINID=101"), "60");
    EXPECT_EQ(events(53, "home.site.test"), 1u);
    EXPECT_EQ(static_cast<json>(loginOf(101)), (json{{"enabled", true}, {"login", "router"}}));

    // A new password gets a fresh salt; the JSON still has no password.
    DynDns d = loginOf(101);
    d.edit({{"password", "Pass word!"}});
    d.save(*conn, admin);
    EXPECT_NE(text("SELECT DD_PASSWORD FROM DYNAMICDNS WHERE DD_SUBDOMAINID=101"), hash);
    EXPECT_FALSE(static_cast<json>(d).contains("password"));
    EXPECT_EQ(events(55, "home.site.test"), 1u);

    // Only the login changes: the hash stays.
    const std::string second = text("SELECT DD_PASSWORD FROM DYNAMICDNS WHERE DD_SUBDOMAINID=101");
    DynDns l = loginOf(101);
    l.edit({{"login", "router2"}});
    l.save(*conn, admin);
    EXPECT_EQ(text("SELECT DD_PASSWORD FROM DYNAMICDNS WHERE DD_SUBDOMAINID=101"), second);
    EXPECT_EQ(events(55, "home.site.test"), 2u);

    // Input that changes nothing writes and logs nothing.
    DynDns same = loginOf(101);
    same.edit({{"enabled", true}, {"login", "router2"}});
    same.save(*conn, admin);
    EXPECT_EQ(events(55, "home.site.test"), 2u);
}

TEST_P(DynDnsDb, LoginInputIsCheckedBeforeAnythingIsWritten)
{
    struct Case {
        const char* what;
        json body;
        json errors;
    } cases[] = {
        {"first login without password", {{"enabled", true}, {"login", "r"}}, {{"password", "Missing input"}}},
        {"password without login", {{"enabled", true}, {"password", "pw"}}, {{"login", "Missing input"}}},
        {"41-character login", {{"enabled", true}, {"login", std::string(41, 'a')}, {"password", "pw"}},
         {{"login", "Invalid input"}}},
        {"non-ASCII login", {{"enabled", true}, {"login", "rüter"}, {"password", "pw"}}, {{"login", "Invalid input"}}},
        {"login ending in a line feed", {{"enabled", true}, {"login", "r\n"}, {"password", "pw"}},
         {{"login", "Invalid input"}}},
        {"101-character password", {{"enabled", true}, {"login", "r"}, {"password", std::string(101, 'p')}},
         {{"password", "Invalid input"}}},
        {"tab in a password", {{"enabled", true}, {"login", "r"}, {"password", "a\tb"}}, {{"password", "Invalid input"}}},
        {"password ending in a line feed", {{"enabled", true}, {"login", "r"}, {"password", "ab\n"}},
         {{"password", "Invalid input"}}},
        {"unknown key", {{"enabled", true}, {"login", "r"}, {"password", "pw"}, {"ttl", 5}},
         {{"ttl", "Unexpected input"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorsOf([&] {
                      Objects::Domain zone(*conn, 10, "en");
                      Objects::Subdomain host(*conn, zone, 101, "en");
                      DynDns d(*conn, host, c.body, "en");
                      d.save(*conn, admin);
                  }),
                  c.errors)
            << c.what;
        EXPECT_EQ(number("SELECT COUNT(*) FROM DYNAMICDNS"), 0u) << c.what;
    }
    // The longest accepted values.
    EXPECT_NO_THROW(enable(101, std::string(20, 'a') + "  " + std::string(18, 'b'), std::string(100, 'p')));
    // Not bound to a host: refused.
    DynDns loose(json{{"enabled", true}, {"login", "r"}, {"password", "pw"}}, "en");
    EXPECT_THROW(loose.save(*conn, admin), std::runtime_error);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DYNAMICDNS"), 1u);
}

TEST_P(DynDnsDb, AHostsDynDnsInputIsReadAsItsLogin)
{
    Objects::Domain zone(*conn, 10, "en");
    json bad{{"host", "new"}, {"dyndns", {{"enabled", true}, {"login", "r\n"}, {"extra", 1}}}};
    EXPECT_EQ(errorsOf([&] { Objects::Subdomain host(zone, bad, "en"); }),
              (json{{"dyndns", {{"login", "Invalid input"}, {"extra", "Unexpected input"}}}}));
    json good{{"host", "new"}, {"dyndns", {{"enabled", true}, {"login", "r"}, {"password", "pw"}}}};
    Objects::Subdomain host(zone, good, "en");
    EXPECT_EQ(static_cast<json>(host)["dyndns"], (json{{"enabled", true}, {"login", "r"}}));
}

TEST_P(DynDnsDb, DisablingDeletesTheLoginAndKeepsTheRecords)
{
    enable(100, "apex", "pw");
    EXPECT_EQ(events(53, "site.test"), 1u);
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1) VALUES (10, '', 1, '192.0.2.1')");
    DynDns d = loginOf(100);
    d.edit({{"enabled", false}});
    d.save(*conn, admin);
    EXPECT_EQ(number("SELECT COUNT(*) FROM DYNAMICDNS"), 0u);
    EXPECT_EQ(events(54, "site.test"), 1u);
    EXPECT_EQ(records("", 1), "192.0.2.1/0/-");
    EXPECT_EQ(static_cast<json>(loginOf(100)), (json{{"enabled", false}}));
    // A host that never had one: nothing to log.
    DynDns none = loginOf(101);
    none.remove(*conn, admin);
    EXPECT_EQ(number("SELECT COUNT(*) FROM LOG WHERE LOG_EVENTID=54"), 1u);
}

TEST_P(DynDnsDb, AnUpdateFindsItsHostAndChecksBothHalvesOfTheLogin)
{
    enable(101, "Router", "s3cret pw");
    exec("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (110, 'r', '" +
         DynDns::hashPassword("pw") + "', 60)");
    struct Case {
        const char* login;
        const char* password;
        const char* host;
        const char* code;
    } cases[] = {
        {"Router", "s3cret pw", "home.site.test", "ok"},
        // The login in any letter case; the password exactly.
        {"ROUTER", "s3cret pw", "HOME.site.test", "ok"},
        {"router", "S3cret pw", "home.site.test", "badauth"},
        {"routerx", "s3cret pw", "home.site.test", "badauth"},
        {"", "", "home.site.test", "badauth"},
        {"Router", "s3cret pw", "site.test", "abuse"},
        {"Router", "s3cret pw", "nosuch.site.test", "nohost"},
        {"r", "pw", "h.off.test", "nohost"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attempt(c.login, c.password, c.host), c.code) << c.login << " " << c.host;
    // Failed logins write and prune nothing.
    ddlog(101, 30, 2);
    EXPECT_EQ(attempt("Router", "wrong", "home.site.test"), "badauth");
    EXPECT_EQ(number("SELECT COUNT(*) FROM DDLOG"), 2u);
}

TEST_P(DynDnsDb, AHashFromTheSaltDerivedCountStillAuthenticates)
{
    // The older form: the count is the first two salt bytes (at least
    // 10000), written with four hex digits.
    const std::vector<unsigned char> salt{0x9c, 0x41, 1, 2, 3, 4, 5, 6};
    const std::string old = "{PBKDF2}" + PasswordHash::pbkdf2("old pw", salt, 0x9c41);
    ASSERT_EQ(old.size(), 50u);
    ASSERT_EQ(old.rfind("{PBKDF2}9c41$", 0), 0u);
    exec("INSERT INTO DYNAMICDNS (DD_SUBDOMAINID, DD_LOGIN, DD_PASSWORD, DD_TTL) VALUES (101, 'legacy', '" + old +
         "', 60)");
    EXPECT_EQ(attempt("legacy", "old pw", "home.site.test"), "ok");
    EXPECT_EQ(attempt("legacy", "old pwx", "home.site.test"), "badauth");
}

TEST_P(DynDnsDb, TheRateLimitCountsRecentChangesOnly)
{
    enable(101, "r", "pw");
    ddlog(101, 11, 20); // older than ten minutes: pruned by the next request
    ddlog(101, 1, 14);
    EXPECT_EQ(attempt("r", "pw", "home.site.test"), "ok");
    EXPECT_EQ(number("SELECT COUNT(*) FROM DDLOG WHERE DL_SUBDOMAINID=101"), 14u);
    ddlog(101, 2, 1);
    EXPECT_EQ(attempt("r", "pw", "home.site.test"), "ratelimit");
    // The setting decides; 0 refuses every request.
    QvDefaults::_defaults["dns.updateLimit"] = "16";
    EXPECT_EQ(attempt("r", "pw", "home.site.test"), "ok");
    QvDefaults::_defaults["dns.updateLimit"] = "0";
    exec("DELETE FROM DDLOG");
    EXPECT_EQ(attempt("r", "pw", "home.site.test"), "ratelimit");
}

TEST_P(DynDnsDb, ALoginChangedAfterItsCheckDoesNotLetTheUpdateThrough)
{
    enable(101, "r", "pw");
    DynDnsUpdate u(*conn, "r", "pw", "home.site.test", "en");
    DynDns d = loginOf(101);
    d.edit({{"password", "new pw"}});
    d.save(*conn, admin);
    try {
        u.enforceLimit(*conn);
        ADD_FAILURE() << "passed";
    } catch (const DynDnsUpdate::Exception& e) {
        EXPECT_STREQ(e.what(), "badauth");
    }
}

TEST_P(DynDnsDb, UnchangedAddressesAndTheKeepWordTouchNothing)
{
    enable(101, "r", "pw");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (10, 'home', 1, "
         "'192.0.2.1', 300)");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (10, 'home', 28, "
         "'2001:db8::1', 300)");
    for (auto [v4, v6] : {std::pair<const char*, const char*>{"192.0.2.1", "2001:db8::1"}, {"nochg", "NoChg"}}) {
        DynDnsUpdate u(*conn, "r", "pw", "home.site.test", "en");
        u.enforceLimit(*conn);
        u.updateV4(v4);
        u.updateV6(v6);
        u.updateRecord(*conn, "198.51.100.7", u.ipv4, RR_A);
        u.updateRecord(*conn, "198.51.100.7", u.ipv6, RR_AAAA);
        EXPECT_FALSE(u.changed) << v4;
    }
    EXPECT_EQ(records("home", 1), "192.0.2.1/0/300");
    EXPECT_EQ(records("home", 28), "2001:db8::1/0/300");
    EXPECT_EQ(number("SELECT COUNT(*) FROM DDLOG"), 0u);
    DynDnsUpdate u(*conn, "r", "pw", "home.site.test", "en");
    EXPECT_THROW(u.updateRecord(*conn, "198.51.100.7", std::string("192.0.2.1"), RR_MX), std::runtime_error);
}

TEST_P(DynDnsDb, ChangedAddressesRewriteTheRecordsAndAreJournalledAndLogged)
{
    enable(101, "r", "pw");
    // Two A records, the first different: it is rewritten and the other
    // goes. An AAAA record with NULL data is rewritten too.
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (10, 'home', 1, "
         "'192.0.2.1', 300)");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_TTL) VALUES (10, 'home', 1, "
         "'192.0.2.2', 300)");
    exec("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_TTL) VALUES (10, 'home', 28, 300)");
    {
        DynDnsUpdate u(*conn, "r", "pw", "home.site.test", "en");
        u.enforceLimit(*conn);
        u.updateV4("192.0.2.9");
        u.updateV6("2001:db8::9");
        u.updateRecord(*conn, "198.51.100.7", u.ipv4, RR_A);
        u.updateRecord(*conn, "198.51.100.7", u.ipv6, RR_AAAA);
        EXPECT_TRUE(u.changed);
    }
    EXPECT_EQ(records("home", 1), "192.0.2.9/2/60");
    EXPECT_EQ(records("home", 28), "2001:db8::9/2/60");
    EXPECT_EQ(number("SELECT COUNT(*) FROM DDLOG WHERE DL_SRCIP='198.51.100.7'"), 2u);
    // Only IPv4 given: the AAAA records go, logged with their marker; a
    // host without records gets a new one.
    {
        DynDnsUpdate u(*conn, "r", "pw", "home.site.test", "en");
        u.enforceLimit(*conn);
        u.updateV4("192.0.2.9");
        u.updateRecord(*conn, "198.51.100.7", u.ipv4, RR_A);
        u.updateRecord(*conn, "198.51.100.7", u.ipv6, RR_AAAA);
        EXPECT_TRUE(u.changed);
    }
    EXPECT_EQ(records("home", 28), "");
    EXPECT_EQ(number("SELECT COUNT(*) FROM DDLOG WHERE DL_NEWIP='<del-IPv6>'"), 1u);
    exec("DELETE FROM DOMAINDATA");
    {
        DynDnsUpdate u(*conn, "r", "pw", "home.site.test", "en");
        u.updateV4("192.0.2.10");
        u.updateRecord(*conn, "198.51.100.7", u.ipv4, RR_A);
    }
    EXPECT_EQ(records("home", 1), "192.0.2.10/1/60");
}

TEST(DynDnsThrottle, APeerPastItsBudgetIsRefusedAndOthersAreNot)
{
    DynDnsUpdate::Throttle t(3, std::chrono::seconds(60));
    // Checks taken at once, before any has ended, cannot overdraw it.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(t.acquire("192.0.2.1")) << i;
    EXPECT_FALSE(t.acquire("192.0.2.1"));
    EXPECT_TRUE(t.acquire("192.0.2.2"));
    // A check that did not fail is given back; failed ones stay counted.
    t.release("192.0.2.1");
    EXPECT_TRUE(t.acquire("192.0.2.1"));
    EXPECT_FALSE(t.acquire("192.0.2.1"));
    // A window that has passed gives the peer its budget back.
    DynDnsUpdate::Throttle expired(1, std::chrono::seconds(0));
    EXPECT_TRUE(expired.acquire("192.0.2.1"));
    EXPECT_TRUE(expired.acquire("192.0.2.1"));
    // Many addresses do not grow it without bound, and the newest entries
    // beyond the bound still count.
    DynDnsUpdate::Throttle wide(1, std::chrono::seconds(60));
    for (int i = 0; i < 5000; ++i)
        EXPECT_TRUE(wide.acquire("2001:db8::" + std::to_string(i))) << i;
    EXPECT_FALSE(wide.acquire("2001:db8::4999"));
}

} // namespace

QV_ON_BOTH_BACKENDS(DynDnsDb);

} // namespace dyndns_test
