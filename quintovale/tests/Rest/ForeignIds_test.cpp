// Every route the panel installs, walked over real HTTP with API keys on
// SQLite and MariaDB by a reseller and by a customer, once with the names
// and ids of another tenant's objects and once with names and ids that
// exist nowhere: the two answers must be the same bytes, or an answer tells
// the caller that the other tenant's object is there.

#include "RestFixture.h"

#include "libtessel/Socket/Http/Http.h"
#include "server/Objects/Core/UserInfo.h"

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace foreignids_test {

using namespace resttest;

// The ids a caller reads and writes, made from its customer's salt.
struct CallerIds : UserInfo {
    explicit CallerIds(const std::string& salt) { _cryptosalt = salt; }
};

// Every object the walk names belongs to C400 and has the row id 77 in its
// table: one number stands for a foreign object on every id route.
constexpr int kForeignRow = 77;
constexpr int kMissingRow = 999977;

class ForeignIds : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        // The callers and the foreign customer hold every right but the
        // administrator's, so that no route refuses before it looks the
        // object up; each caller has a contract of its own with every
        // right on it.
        for (int customer : {2, 3, 5}) {
            for (int p : {1, 2, 3, 4, 5, 6, 7, 9, 10, 12})
                right(customer, 1, p);
            for (int p = 0; p <= 17; ++p)
                right(customer, 2, p);
            for (int p : {1, 2, 7, 8})
                right(customer, 3, p);
            right(customer, 6, 1);
        }
        contract(50, "alpha", 3);
        contract(60, "beta", 2);
        contract(kForeignRow, "gamma", 5);
        const std::string r = std::to_string(kForeignRow);
        const char* rows[] = {
            "INSERT INTO BACKUPPLANS (BP_ID, BP_NAME) VALUES (40, 'nightly')",
            "INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED) VALUES (1, 1, 1)",
            "INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_HOSTNAME) VALUES (30, 1, 'mysql.example.net')",
        };
        for (const char* sql : rows)
            exec(sql);
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE) VALUES (" + r +
             ", 1, " + r + ", 'info', 'gamma.example', 0)");
        exec("INSERT INTO DBS (DB_ID, DB_SERVERID, DB_CONTRACTID, DB_NAME, DB_LOGIN, DB_INTERNAL) VALUES (" + r +
             ", 30, " + r + ", 'gammashop', 'gammashop', 0)");
        exec("INSERT INTO BACKUPJOBS (BJ_ID, BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS) VALUES (" +
             r + ", " + r + ", 1, " + r + ", 'gamma', 6)");
        exec("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_LASTNAME) VALUES (" + r + ", 5, 'Foreign')");
        exec("INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD, U_CONTACTID) VALUES (" + r +
             ", 5, 'c400second', '', " + r + ")");
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_NAME_IDN, D_CONTRACTID) VALUES (" + r + ", 'gamma.example', "
             "'gamma.example', " + r + ")");
        exec("INSERT INTO CRONJOBS (CJ_ID, CJ_CONTRACTID, CJ_MINUTE, CJ_HOUR, CJ_MONTHDAY, CJ_MONTH, CJ_WEEKDAY) "
             "VALUES (" + r + ", " + r + ", '0', '0', '*', '*', '*')");
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID) VALUES (" + r + ", 'gammaplan', 5)");
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CUSTOMERID) VALUES (" + r + ", 'gamma.example', 5)");
        exec("INSERT INTO ACMEACCOUNTS (AA_ID, AA_CUSTOMERID) VALUES (" + r + ", 5)");
        exec("INSERT INTO NEWSFEEDS (NF_ID, NF_CUSTOMERID, NF_KEY) VALUES (" + r + ", 5, 'gammafeed')");
        exec("INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID) VALUES (" + r + ", 5)");
        exec("INSERT INTO PHPTEMPLATES (PT_ID, PT_CUSTOMERID, PT_NAME) VALUES (" + r + ", 5, 'gammaphp')");
        exec("INSERT INTO CUSTOMLINKS (CL_ID, CL_TYPE, CL_CUSTOMERID, CL_TITLE, CL_URI) VALUES (" + r +
             ", 0, 5, 'Tools', 's1')");
        exec("INSERT INTO CUSTOMLINKS (CL_ID, CL_TYPE, CL_CUSTOMERID, CL_PARENT, CL_TITLE, CL_URI, CL_URL) VALUES "
             "(78, 1, 5, " + r + ", 'Desk', 'l1', 'https://desk.example')");
    }

    void right(int customer, int module, int permission)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(module) + ", " + std::to_string(permission) + ", 0)");
    }

    void contract(int id, const std::string& name, int customer)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (" + std::to_string(id) +
             ", " + std::to_string(customer) + ", '" + name + "', 1)");
        for (int p = 0; p <= 17; ++p)
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + std::to_string(p) + ", 1, " +
                 std::to_string(id) + ", 0)");
    }
};

const char* methodName(Http::Method m)
{
    return Http::methodNames.at(m).c_str();
}

// One route's path with its variables filled in, and what each variable
// was given, to be blanked in the answer (an answer may name what it did
// not find).
struct Filled {
    std::string path;
    std::vector<std::string> given;
};

// The value of a variable: the foreign object's, or one that names
// nothing. Variables that name no object of a tenant get the same value
// both times.
std::string valueOf(const std::string& var, const std::string& path, bool foreign, const CallerIds& ids)
{
    struct Pair {
        const char* foreign;
        const char* missing;
    };
    static const std::map<std::string, Pair> byName = {
        {"account", {"gamma", "nosuch"}},
        {"cid", {"C400", "C999"}},
        {"login", {"c400second", "nosuchuser"}},
        {"user", {"c400second", "nosuchuser"}},
        {"address", {"info@gamma.example", "nosuch@gamma.example"}},
        {"domain", {"gamma.example", "nosuch.example"}},
        {"section", {"s1", "s9"}},
        {"link", {"l1", "l9"}},
        {"template", {"gammaphp", "nosuchphp"}},
        // A news feed's key.
        {"name", {"gammafeed", "nosuchname"}},
    };
    static const std::map<std::string, std::string> same = {
        {"object", "info@gamma.example"}, {"site", "x1"}, {"keyident", "k1"}, {"cfg", "c1"},
        {"code", "php81"}, {"sw", "apache"}, {"service", "postfix"}, {"interface", "eth0"}, {"ip", "192.0.2.7"},
        {"storageId", "1"}, {"dbId", "1"}, {"server", "ns1.example"}, {"type", "web"}, {"lang", "en"},
        {"vmin", "8"}, {"vmax", "8"}, {"host", "www"}};
    if (var == "id") {
        // A managed server goes by its host id, everything else by an id
        // made for the caller.
        if (path.rfind("/quintovale/api/v1/servers/", 0) == 0)
            return foreign ? "localhost" : "nosuchhost";
        return ids.encryptId(static_cast<uint32_t>(foreign ? kForeignRow : kMissingRow));
    }
    if (auto it = byName.find(var); it != byName.end())
        return foreign ? it->second.foreign : it->second.missing;
    if (auto it = same.find(var); it != same.end())
        return it->second;
    ADD_FAILURE() << "no value for {" << var << "} of " << path;
    return "x1";
}

Filled fill(const std::string& routed, bool foreign, const CallerIds& ids)
{
    Filled out;
    std::istringstream in(routed);
    std::string segment;
    while (std::getline(in, segment, '/')) {
        if (segment.empty())
            continue;
        if (segment.front() == '{') {
            const auto colon = segment.find(':');
            const std::string var = segment.substr(1, (colon == std::string::npos ? segment.size() - 1 : colon) - 1);
            segment = valueOf(var, routed, foreign, ids);
            out.given.push_back(segment);
        }
        out.path += "/" + segment;
    }
    return out;
}

std::string blanked(std::string body, const std::vector<std::string>& given)
{
    for (const std::string& v : given) {
        if (v.empty())
            continue;
        for (size_t at = body.find(v); at != std::string::npos; at = body.find(v, at + 3))
            body.replace(at, v.size(), "{v}");
    }
    return body;
}

TEST_P(ForeignIds, AnotherTenantsObjectAnswersAsAMissingOneOnEveryRoute)
{
    struct Caller {
        const char* who;
        std::string key;
        CallerIds ids;
    };
    const Caller callers[] = {
        {"a reseller", kResellerKey, CallerIds(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=2"))},
        {"a customer", kC200Key, CallerIds(text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=3"))},
    };
    const std::string prefix = "/quintovale/api/v1";
    std::set<std::string> walked;
    for (const Caller& caller : callers) {
        std::string differ;
        for (const auto& [method, routed] : router->routeList()) {
            if (routed.find('{') == std::string::npos || routed.rfind(prefix, 0) != 0)
                continue;
            const Filled missing = fill(routed, false, caller.ids);
            const Filled foreign = fill(routed, true, caller.ids);
            if (missing.path == foreign.path)
                continue;
            const std::optional<json> body =
                method == Http::GET || method == Http::DELETE ? std::nullopt : std::optional<json>(json::object());
            const Reply none = call(caller.key, methodName(method), missing.path.substr(prefix.size()), body);
            const Reply other = call(caller.key, methodName(method), foreign.path.substr(prefix.size()), body);
            walked.insert(methodName(method) + std::string(" ") + foreign.path.substr(prefix.size()));
            const std::string noneBody = blanked(none.body, missing.given);
            const std::string otherBody = blanked(other.body, foreign.given);
            if (none.status != other.status || noneBody != otherBody)
                differ += std::string("  ") + methodName(method) + " " + foreign.path + ": " +
                          std::to_string(other.status) + " " + otherBody.substr(0, 200) + "\n    missing: " +
                          std::to_string(none.status) + " " + noneBody.substr(0, 200) + "\n";
        }
        EXPECT_EQ(differ, "") << caller.who << ": the foreign object's answer differs from a missing one's";
    }
    // The walk reached the routes that take an object.
    for (const char* route : {"GET /backup/web/gamma", "POST /backup/web/gamma", "GET /servers/localhost/web",
                              "DELETE /backup/jobs/web/", "PATCH /accounts/gamma"})
    {
        const auto at = walked.lower_bound(route);
        EXPECT_TRUE(at != walked.end() && at->rfind(route, 0) == 0) << route;
    }
}

QV_SESSION_BACKENDS(ForeignIds);

} // namespace foreignids_test
