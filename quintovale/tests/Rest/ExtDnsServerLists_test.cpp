// The lists of a customer's external secondary name servers and DNS
// templates through the generic list endpoint, on SQLite and MariaDB, with
// the routes as the DNS resource registers them: only the session's own
// customer's rows, the usage counts, search, order, and the right (3, 8).

#include "RestFixture.h"

#include "server/Lists/DnsTemplates.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Rest/GenericList.h"

#include "common/Crypt.h"

namespace extdnslists_test {

namespace {

using namespace resttest;

class DnsLists : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        using RestApi1::GenericList::get;
        router->get(RestApi1::apiPrefix() + "/dns/ext-servers", false,
                    HttpRouter::Handler([](HttpRequest& r) { get<Lists::ExtDnsServers>(r, Rights::SERVER_DNS); }));
        router->get(RestApi1::apiPrefix() + "/dns/templates", false,
                    HttpRouter::Handler([](HttpRequest& r) { get<Lists::DnsTemplates>(r, Rights::SERVER_DNS); }));
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (7, 1, 'site', 1)");
        // The provider's servers b, a and c; C200's (a sub-customer) d.
        server(11, 1, "b.example.net", "TSIGKEYSECRETTSIGKEYSECRET0001==");
        server(12, 1, "a.example.net", "");
        server(13, 1, "c.other.org", "");
        server(14, 3, "d.example.net", "");
        // Template 1 names b twice and a once and has three zones; template
        // 2 names b in slot 3 (and the panel's own server of the same id in
        // slot 1) and has none; template 3 belongs to C200.
        tmpl(1, 1, "zeta", "1, 11, 'b.example.net'", "1, 11, 'b.example.net'", "1, 12, 'a.example.net'", 3);
        tmpl(2, 1, "alpha", "0, 11, 'ns.panel.test'", "0, NULL, NULL", "1, 11, 'third.example.net'", 0);
        tmpl(3, 3, "theirs", "1, 14, 'd.example.net'", "0, NULL, NULL", "0, NULL, NULL", 1);
        grant(3, Rights::SERVER_DNS);
    }

    void server(int id, int customer, const std::string& name, const std::string& key)
    {
        exec("INSERT INTO EXTNAMESERVERS (ENS_ID, ENS_CUSTOMERID, ENS_NAME, ENS_AUTH, ENS_AUTH_IPS, "
             "ENS_AUTH_TSIG_NAME, ENS_AUTH_TSIG_ALGO, ENS_AUTH_TSIG_KEY) VALUES (" +
             std::to_string(id) + ", " + std::to_string(customer) + ", '" + name + "', " + (key.empty() ? "0" : "2") +
             ", '192.0.2." + std::to_string(id) + "', 'k" + std::to_string(id) + "', 3, " +
             (key.empty() ? std::string("NULL") : "'" + Crypt::encrypt(key) + "'") + ")");
    }
    void tmpl(int id, int customer, const std::string& name, const std::string& s1, const std::string& s2,
              const std::string& s3, int zones)
    {
        exec("INSERT INTO DNSTEMPLATES (DT_ID, DT_CUSTOMERID, DT_NAME, DT_PRINAME, DT_SEC1TYPE, DT_SEC1SRV, "
             "DT_SEC1NAME, DT_SEC2TYPE, DT_SEC2SRV, DT_SEC2NAME, DT_SEC3TYPE, DT_SEC3SRV, DT_SEC3NAME) VALUES (" +
             std::to_string(id) + ", " + std::to_string(customer) + ", '" + name + "', 'ns1.panel.test', " + s1 +
             ", " + s2 + ", " + s3 + ")");
        for (int z = 0; z < zones; ++z) {
            const std::string zid = std::to_string(id * 10 + z);
            exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID, D_DNSSETID) VALUES (" + zid + ", 'z" +
                 zid + ".test', 'z" + zid + ".test', 7, " + std::to_string(id) + ")");
        }
    }

    // The names of a list answer, in order.
    static std::vector<std::string> names(const Reply& r)
    {
        std::vector<std::string> out;
        json j = json::parse(r.body, nullptr, false);
        if (j.is_object() && j.contains("data"))
            for (const auto& row : j["data"])
                out.push_back(row.value("name", "?"));
        return out;
    }
};

using Names = std::vector<std::string>;

TEST_P(DnsLists, ExternalServersOfTheOwnCustomerWithTheirUsage)
{
    Reply all = get(kAdminKey, "/dns/ext-servers");
    ASSERT_EQ(all.status, 200) << all.body;
    json j = json::parse(all.body);
    EXPECT_EQ(j["count"], 3);
    EXPECT_EQ(names(all), (Names{"a.example.net", "b.example.net", "c.other.org"}));
    for (const auto& row : j["data"]) {
        const std::string name = row["name"];
        if (name == "b.example.net") {
            // Two slots of one template count it once; its zones with it;
            // a slot of the panel's own server with its id is not it.
            EXPECT_EQ(row["usage"], (json{{"templates", 2}, {"zones", 3}}));
            EXPECT_EQ(row["tsig"], (json{{"algorithm", "hmac-sha256"}, {"enabled", true}, {"keyName", "k11"}}));
            EXPECT_EQ(row["ips"], json::array({"192.0.2.11"}));
        } else if (name == "a.example.net") {
            EXPECT_EQ(row["usage"], (json{{"templates", 1}, {"zones", 3}}));
        } else {
            EXPECT_EQ(row["usage"], (json{{"templates", 0}, {"zones", 0}}));
            EXPECT_EQ(row["tsig"], (json{{"enabled", false}}));
        }
    }
    // The TSIG secret never leaves, in clear or as stored.
    EXPECT_EQ(all.body.find("TSIGKEYSECRET"), std::string::npos) << all.body;
    EXPECT_EQ(all.body.find(Crypt::encrypt(std::string("TSIGKEYSECRETTSIGKEYSECRET0001=="))), std::string::npos);

    struct Case {
        const char* what;
        std::string query;
        Names expected;
    } cases[] = {
        {"descending", q({{"sort", "name,desc"}}), {"c.other.org", "b.example.net", "a.example.net"}},
        {"search", q({{"search", "example"}}), {"a.example.net", "b.example.net"}},
        {"a page", q({{"count", "2"}, {"page", "2"}}), {"c.other.org"}},
    };
    for (const auto& c : cases) {
        Reply r = get(kAdminKey, "/dns/ext-servers" + c.query);
        EXPECT_EQ(r.status, 200) << c.what << r.body;
        EXPECT_EQ(names(r), c.expected) << c.what << r.body;
    }
    // A customer sees its own only; the provider's are not its.
    Reply theirs = get(kC200Key, "/dns/ext-servers");
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    EXPECT_EQ(names(theirs), (Names{"d.example.net"}));
    EXPECT_EQ(get(kC200Key, "/dns/ext-servers" + q({{"search", "b.example"}})).body.find("b.example"),
              std::string::npos);
    // A sort key the list does not have, and a caller without the right.
    EXPECT_EQ(get(kAdminKey, "/dns/ext-servers" + q({{"sort", "zones"}})).status, 400);
    EXPECT_EQ(get(kC400Key, "/dns/ext-servers").status, 401);
}

TEST_P(DnsLists, TemplatesOfTheOwnCustomerWithTheirZoneCounts)
{
    Reply all = get(kAdminKey, "/dns/templates");
    ASSERT_EQ(all.status, 200) << all.body;
    json j = json::parse(all.body);
    EXPECT_EQ(j["count"], 2);
    EXPECT_EQ(names(all), (Names{"alpha", "zeta"}));
    for (const auto& row : j["data"])
        EXPECT_EQ(row["domainCount"], row["name"] == "zeta" ? 3 : 0) << row.dump();
    // Alpha's first secondary names a managed name server whose row is
    // gone: the slot shows by its stored name, without an id, and the
    // template itself is still refused for use.
    ASSERT_EQ(j["data"][0]["secondaries"].size(), 2u) << all.body;
    EXPECT_EQ(j["data"][0]["secondaries"][0]["name"], "ns.panel.test");
    EXPECT_FALSE(j["data"][0]["secondaries"][0].contains("id")) << all.body;
    EXPECT_THROW(Objects::DnsTemplate(*conn, 2ul, "en"), basic_Object::NotFoundException);
    struct Case {
        const char* what;
        std::string query;
        Names expected;
    } cases[] = {
        {"by zone count, descending", q({{"sort", "domainCount,desc"}}), {"zeta", "alpha"}},
        {"by zone count", q({{"sort", "domainCount"}}), {"alpha", "zeta"}},
        {"by the name of a third secondary", q({{"search", "third.example"}}), {"alpha"}},
        {"by the primary's name", q({{"search", "ns1.panel"}}), {"alpha", "zeta"}},
    };
    for (const auto& c : cases) {
        Reply r = get(kAdminKey, "/dns/templates" + c.query);
        EXPECT_EQ(r.status, 200) << c.what << r.body;
        EXPECT_EQ(names(r), c.expected) << c.what << r.body;
    }
    EXPECT_EQ(names(get(kC200Key, "/dns/templates")), (Names{"theirs"}));
}

} // namespace

QV_ON_BOTH_BACKENDS(DnsLists);

} // namespace extdnslists_test
