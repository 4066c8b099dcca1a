// The mailboxes of hosting contracts over the REST API, with API keys and
// browser sessions, on SQLite and MariaDB: the list within the caller's
// rights with its search, order and paging, one mailbox with its optional
// sections, the form data for a new mailbox, creation, change and deletion
// with the pending work pushed to a connected mail server's agent, and the
// refusals of other customers' mailboxes, mailbox logins and hostile input.

#include "RestFixture.h"
#include "ServiceObjectFixture.h"

#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Session/WebSession.h"

#include <algorithm>
#include <ctime>

namespace mailboxes_test {

using namespace resttest;

class RestMailboxes : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        // The mail right as a module right of the session; the contracts
        // grant it per object below.
        for (int customer : {1, 2, 3, 5})
            grant(customer, Rights::HOSTING_MAIL);
        exec("UPDATE SERVERS SET SRV_HOSTNAME='mx.example.net' WHERE SRV_ID=1");
        exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID, MS_MANAGED, MS_FOUND, MS_HOSTNAME) VALUES "
             "(1, 1, 1, 1, 'smtp.example.net')");
        exec("INSERT INTO POP3IMAPSERVERS (PI_SERVERID, PI_MANAGED, PI_FOUND, PI_HOSTNAME) VALUES "
             "(1, 1, 1, 'imap.example.net')");
        // The browser logins of the test run through the session's own
        // login on the same router.
        router->post(RestApi1::apiPrefix() + "/test-login", false, HttpRouter::JsonHandler([](HttpRequest& r, json& body) {
                         const json confirm{{"confirm", true}};
                         WebSession s(r, body.value("login", ""), body.value("passwd", ""), &confirm, "", false);
                         r.answer(HttpResponseJson(r, json{{"id", s.sessionString()}, {"cookie", s.cookieString()}},
                                                   Http::OK));
                     }));
    }

    // A contract of the customer with mail on server 1, its bare domain as
    // a mail host, and the customer's rights (2, 0) and (2, 7) on it.
    std::string contract(const std::string& name, const std::string& domain, int customer = 1,
                         const std::string& quota = "-1")
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_MAILSERVERID, HC_MAILQUOTA, "
             "HC_MAILADDRS, HC_MAILBOXES) VALUES (" + std::to_string(customer) + ", '" + name + "', 1, 1, " + quota +
             ", -1, -1)");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (const char* permission : {"0", "7"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
        if (!domain.empty())
            host(id, domain, "");
        return id;
    }
    // A host of the contract that takes mail.
    void host(const std::string& contractId, const std::string& domain, const std::string& hostName)
    {
        std::string domainId = text("SELECT D_ID FROM DOMAINS WHERE D_NAME='" + domain + "'");
        if (domainId.empty()) {
            exec("INSERT INTO DOMAINS (D_NAME, D_CONTRACTID) VALUES ('" + domain + "', " + contractId + ")");
            domainId = text("SELECT D_ID FROM DOMAINS WHERE D_NAME='" + domain + "'");
        }
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_MAILSERVERID) VALUES (" + domainId + ", '" + hostName +
             "', 1)");
    }

    struct Box {
        std::string name, domain;
        uint32_t quotaKiB = 0;
        uint64_t statSize = 0;
        std::string description = "";
        bool storage = true;
    };
    // A stored mailbox in sync with its mail server; its MB_ID.
    std::string mailbox(const std::string& contractId, const Box& b)
    {
        exec("INSERT INTO MAILBOXES (MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_TYPE, MB_QUOTASIZE, "
             "MB_STATSIZE, MB_DESCRIPTION, MB_STATUS) VALUES (1, " + contractId + ", '" + b.name + "', '" + b.domain +
             "', " + (b.storage ? "1" : "0") + ", " + std::to_string(b.quotaKiB) + ", " + std::to_string(b.statSize) +
             ", '" + b.description + "', 1)");
        return text("SELECT MB_ID FROM MAILBOXES WHERE MB_NAME='" + b.name + "' AND MB_DOMAIN='" + b.domain + "'");
    }
    void alias(const std::string& mailboxId, const std::string& name, int deleted = 0)
    {
        exec("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME, MA_DELETE) VALUES (" + mailboxId + ", '" + name +
             "', " + std::to_string(deleted) + ")");
    }
    void forward(const std::string& mailboxId, const std::string& address)
    {
        exec("UPDATE MAILBOXES SET MB_FORWARD=1 WHERE MB_ID=" + mailboxId);
        exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (" + mailboxId + ", '" + address +
             "', 0)");
    }
    // Mail traffic of the mailbox's finest archive, secondsAgo before now.
    void traffic(const std::string& mailboxId, long secondsAgo, int64_t in, int64_t out)
    {
        std::string archive = text("SELECT RRA_ID FROM RRA_MAIL WHERE RRA_MBID=" + mailboxId + " AND RRA_LEVEL=0");
        if (archive.empty()) {
            exec("INSERT INTO RRA_MAIL (RRA_MBID, RRA_STEP, RRA_SIZE, RRA_LEVEL, RRA_AFUNC) VALUES (" + mailboxId +
                 ", 300, 288, 0, 0)");
            archive = text("SELECT RRA_ID FROM RRA_MAIL WHERE RRA_MBID=" + mailboxId + " AND RRA_LEVEL=0");
        }
        const std::string slot = std::to_string(count("SELECT COUNT(*) FROM RRD_MAIL WHERE RRD_ARCHIVEID=" + archive));
        exec("INSERT INTO RRD_MAIL (RRD_ARCHIVEID, RRD_SLOTID, RRD_TIMESTAMP, RRD_VALUE1, RRD_VALUE3) VALUES (" +
             archive + ", " + slot + ", " + std::to_string(time(nullptr) - secondsAgo) + ", " + std::to_string(in) +
             ", " + std::to_string(out) + ")");
    }

    static std::vector<std::string> addresses(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& row : r.doc["data"])
            out.push_back(row.value("name", "") + "@" + row.value("domain", ""));
        return out;
    }

    // A browser login through the session's own login; the headers its
    // later requests carry, and the session id they name.
    struct Login {
        std::string id;
        std::vector<std::string> headers;
    };
    Login browserLogin(const std::string& login, const std::string& password = "secret")
    {
        const std::vector<std::string> headers{"X-Forwarded-For: 192.0.2.10", "User-Agent: TestBrowser/1.0"};
        Reply in = call("", "POST", "/test-login", json{{"login", login}, {"passwd", password}}, headers);
        EXPECT_EQ(in.status, 200) << login << ": " << in.body;
        Login out;
        out.id = in.doc.value("id", "");
        out.headers = headers;
        out.headers.push_back("Cookie: id=" + in.doc.value("cookie", ""));
        return out;
    }
    Reply as(const Login& who, const std::string& method, const std::string& path,
             const std::optional<json>& body = std::nullopt)
    {
        return call("", method, path + (path.find('?') == std::string::npos ? "?" : "&") + "id=" + who.id, body,
                    who.headers);
    }

};

// The list holds each visible mailbox once, in address order by default,
// each entry the mailbox as a read shows it with an encrypted id; search
// runs over addresses, descriptions, aliases, forwards and contract names.
TEST_P(RestMailboxes, TheListSearchesSortsAndPagesTheCallersMailboxes)
{
    const std::string web = contract("mailweb", "example.org");
    host(web, "other.org", "");
    const std::string alice = mailbox(web, {"alice", "example.org", 2048, 300, "Sales 50%_ab"});
    const std::string bob = mailbox(web, {"bob", "example.org", 1024, 900, ""});
    const std::string carol = mailbox(web, {"carol", "other.org", 4096, 100, "Finance", false});
    alias(bob, "robert1");
    alias(bob, "robert2");
    alias(carol, "oldname", 1);
    forward(carol, "carol@elsewhere.net");
    const std::string theirs = contract("c200mail", "c200.example", 3);
    mailbox(theirs, {"mallory", "c200.example"});
    // A contract marked deleted shows none of its mailboxes, and counts
    // none either.
    const std::string gone = contract("mailgone", "gone.example");
    mailbox(gone, {"zed", "gone.example"});
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=" + gone);

    Reply all = get(kAdminKey, "/mailboxes");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.doc["count"], 3);
    EXPECT_EQ(addresses(all), (std::vector<std::string>{"alice@example.org", "bob@example.org", "carol@other.org"}));
    for (const auto& row : all.doc["data"]) {
        ASSERT_TRUE(row["id"].is_string()) << row.dump();
        EXPECT_EQ(row["account"], "mailweb");
        // The encrypted id names the mailbox for this caller.
        Reply one = get(kAdminKey, "/mailboxes/" + row["id"].get<std::string>());
        ASSERT_EQ(one.status, 200) << one.body;
        EXPECT_EQ(one.doc["data"]["name"], row["name"]);
    }
    EXPECT_EQ(all.doc["data"][1]["aliases"], (json{"robert1", "robert2"}));
    EXPECT_EQ(all.doc["data"][2]["forward"]["addresses"], (json{"carol@elsewhere.net"}));
    expectNoCredential(all);

    struct Case {
        const char* what;
        std::string params;
        std::vector<std::string> expected;
        int total;
    } cases[] = {
        {"two aliases match: one entry", q({{"search", "robert"}}), {"bob@example.org"}, 1},
        {"a forward target", q({{"search", "elsewhere"}}), {"carol@other.org"}, 1},
        {"an alias waiting for removal is not searched", q({{"search", "oldname"}}), {}, 0},
        {"the description", q({{"search", "Finance"}}), {"carol@other.org"}, 1},
        {"the contract's name", q({{"search", "mailweb"}}), {"alice@example.org", "bob@example.org", "carol@other.org"}, 3},
        {"LIKE's characters are literal", q({{"search", "50%_a"}}), {"alice@example.org"}, 1},
        {"a percent sign is no wildcard", q({{"search", "Sal%50"}}), {}, 0},
        {"an underscore is no wildcard", q({{"search", "s_les"}}), {}, 0},
        {"by quota, descending", q({{"sort", "quota,desc"}}), {"carol@other.org", "alice@example.org", "bob@example.org"}, 3},
        {"by size", q({{"sort", "size"}}), {"carol@other.org", "alice@example.org", "bob@example.org"}, 3},
        {"by address, descending", q({{"sort", "address,desc"}}), {"carol@other.org", "bob@example.org", "alice@example.org"}, 3},
        {"by account, then address", q({{"sort", "account"}}), {"alice@example.org", "bob@example.org", "carol@other.org"}, 3},
        {"page 2 of size 2", q({{"count", "2"}, {"page", "2"}}), {"carol@other.org"}, 3},
        {"a page past the end", q({{"count", "2"}, {"page", "9"}}), {}, 3},
        {"paged search", q({{"search", "example"}, {"count", "1"}, {"page", "2"}}), {"bob@example.org"}, 2},
    };
    for (const auto& c : cases) {
        Reply r = get(kAdminKey, "/mailboxes" + c.params);
        ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
        EXPECT_EQ(addresses(r), c.expected) << c.what;
        EXPECT_EQ(r.doc["count"], c.total) << c.what;
    }

    // Each customer sees its own.
    Reply mine = get(kC200Key, "/mailboxes");
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(addresses(mine), (std::vector<std::string>{"mallory@c200.example"}));
    EXPECT_EQ(get(kC400Key, "/mailboxes").doc["count"], 0);
    EXPECT_TRUE(get(kC400Key, "/mailboxes").doc["data"].empty());
}

// Traffic of the last day orders the list when asked: older slots do not
// count, a mailbox without any sorts as the database sorts NULL, and with
// a search and paging every value lands on its own placeholder.
TEST_P(RestMailboxes, TheListSortsByTheLastDaysTraffic)
{
    const std::string web = contract("mailweb", "example.org");
    const std::string busy = mailbox(web, {"busy", "example.org"});
    const std::string calm = mailbox(web, {"calm", "example.org"});
    const std::string quiet = mailbox(web, {"quiet", "example.org"});
    mailbox(web, {"idle", "example.org"});
    traffic(busy, 3600, 400, 100);
    traffic(busy, 7200, 50, 50);
    traffic(calm, 600, 10, 20);
    // Two days old: outside the last day.
    traffic(quiet, 2 * 86400, 100000, 0);

    Reply up = get(kAdminKey, "/mailboxes" + q({{"sort", "io,desc"}}));
    ASSERT_EQ(up.status, 200) << up.body;
    // Both databases sort NULL below every number.
    EXPECT_EQ(addresses(up), (std::vector<std::string>{"busy@example.org", "calm@example.org", "quiet@example.org",
                                                       "idle@example.org"}));
    EXPECT_EQ(up.doc["data"][0]["io"], 600);
    EXPECT_EQ(up.doc["data"][1]["io"], 30);
    EXPECT_FALSE(up.doc["data"][2].contains("io")) << up.body;
    EXPECT_FALSE(up.doc["data"][3].contains("io")) << up.body;

    Reply paged = get(kAdminKey, "/mailboxes" + q({{"sort", "io,desc"}, {"search", "u"}, {"count", "1"}, {"page", "2"}}));
    ASSERT_EQ(paged.status, 200) << paged.body;
    EXPECT_EQ(paged.doc["count"], 2);
    EXPECT_EQ(addresses(paged), (std::vector<std::string>{"quiet@example.org"}));
    Reply ascending = get(kAdminKey, "/mailboxes" + q({{"sort", "io"}, {"search", "u"}}));
    EXPECT_EQ(addresses(ascending), (std::vector<std::string>{"quiet@example.org", "busy@example.org"}));
}

// One mailbox by address or by encrypted id, with the sections asked for.
TEST_P(RestMailboxes, OneMailboxIsReadWithItsSections)
{
    const std::string web = contract("mailweb", "example.org");
    host(web, "example.org", "lists");
    const std::string id = mailbox(web, {"alice", "example.org", 2048, 0, "Sales"});
    alias(id, "ally");

    Reply plain = get(kAdminKey, "/mailboxes/Alice@example.org");
    ASSERT_EQ(plain.status, 200) << plain.body;
    const json& data = plain.doc["data"];
    EXPECT_TRUE(data["id"].is_string());
    EXPECT_EQ(data["name"], "alice");
    EXPECT_EQ(data["domain"], "example.org");
    EXPECT_EQ(data["account"], "mailweb");
    EXPECT_EQ(data["aliases"], (json{"ally"}));
    EXPECT_EQ(data["status"], "ok");
    for (const char* section : {"availableMailDomains", "mailserver", "backup"})
        EXPECT_FALSE(data.contains(section)) << section;
    expectNoCredential(plain);

    Reply full = get(kAdminKey, "/mailboxes/" + data["id"].get<std::string>() +
                                    q({{"show", "domains,mailserver,backup"}}));
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(full.doc["data"]["availableMailDomains"], (json{"example.org", "lists.example.org"}));
    const json& server = full.doc["data"]["mailserver"];
    EXPECT_EQ(server["outbound"], "smtp.example.net");
    EXPECT_EQ(server["inbound"], "imap.example.net");
    EXPECT_FALSE(server.contains("webmail"));
    EXPECT_FALSE(server.contains("autoresponder"));
    // No manual backup is allowed by a contract without any.
    EXPECT_EQ(full.doc["data"]["backup"], (json{{"list", json::array()}, {"manual", false}}));

    // One manual mail backup allowed, and made: listed with its id
    // encrypted, and no further one allowed.
    exec("UPDATE HOSTINGCONTRACTS SET HC_BACKUP_MANUAL=1 WHERE HC_ID=" + web);
    EXPECT_EQ(get(kAdminKey, "/mailboxes/alice@example.org?show=backup").doc["data"]["backup"]["manual"], true);
    exec("INSERT INTO BACKUPJOBS (BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STATUS, BJ_FINISHED) VALUES (" +
         web + ", 2, " + id + ", 'alice@example.org', 3, '2026-01-01 00:00:00')");
    Reply backed = get(kAdminKey, "/mailboxes/alice@example.org?show=backup");
    ASSERT_EQ(backed.status, 200) << backed.body;
    const json& backup = backed.doc["data"]["backup"];
    ASSERT_EQ(backup["list"].size(), 1u) << backed.body;
    EXPECT_TRUE(backup["list"][0]["id"].is_string()) << backed.body;
    EXPECT_EQ(backup["list"][0]["objectName"], "alice@example.org");
    EXPECT_EQ(backup["manual"], false);

    Reply bad = get(kAdminKey, "/mailboxes/alice@example.org" + q({{"show", "domains,password"}}));
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(bad.detail(), "Unrecognized show flag: password");
}

// The form data: the mail hosts of the contracts the caller may manage,
// with what is left of each contract's quota, and each mail server's
// properties once.
TEST_P(RestMailboxes, TheNewMailboxFormOffersTheCallersMailHosts)
{
    const std::string open = contract("mailopen", "open.example");
    host(open, "open.example", "shop");
    const std::string tight = contract("mailtight", "tight.example", 1, "10");
    // 1025 KiB take two MiB; forward-only addresses take none.
    mailbox(tight, {"a", "tight.example", 1025});
    mailbox(tight, {"f", "tight.example", 4096, 0, "", false});
    const std::string full = contract("mailfull", "full.example", 1, "1");
    mailbox(full, {"big", "full.example", 5 * 1024});
    const std::string locked = contract("maillocked", "locked.example");
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=16 WHERE HC_ID=" + locked);
    const std::string lockedOnly = contract("mailstopped", "stopped.example");
    exec("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=8 WHERE HC_ID=" + lockedOnly);
    // Not offered: another customer's contract, a deleted one, a host
    // without mail.
    contract("c200mail", "c200.example", 3);
    const std::string gone = contract("mailgone", "gone.example");
    exec("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=" + gone);
    exec("UPDATE SUBDOMAINS SET SD_MAILSERVERID=NULL WHERE SD_HOST='shop'");
    host(open, "open.example", "mail");

    Reply form = get(kAdminKey, "/mailboxes?show=new");
    ASSERT_EQ(form.status, 200) << form.body;
    EXPECT_EQ(form.doc["success"], true);
    std::map<std::string, json> byName;
    for (const auto& d : form.doc["data"]["domains"])
        byName[d["name"].get<std::string>()] = d;
    std::vector<std::string> names;
    for (const auto& [name, d] : byName)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"full.example", "locked.example", "mail.open.example", "open.example",
                                               "stopped.example", "tight.example"}));
    EXPECT_FALSE(byName["open.example"].contains("quotaMax"));
    EXPECT_EQ(byName["tight.example"]["quotaMax"], 8);
    EXPECT_EQ(byName["full.example"]["quotaMax"], 0);
    EXPECT_EQ(byName["locked.example"]["disabled"], true);
    EXPECT_FALSE(byName["stopped.example"].contains("disabled"));
    EXPECT_EQ(byName["mail.open.example"]["account"], "mailopen");
    const json servers = form.doc["data"]["servers"];
    ASSERT_EQ(servers.size(), 1u) << form.body;
    const std::string serverKey = servers.begin().key();
    EXPECT_EQ(byName["tight.example"]["server"], serverKey);
    EXPECT_NE(serverKey, "1");
    EXPECT_EQ(servers[serverKey]["outbound"], "smtp.example.net");
    EXPECT_EQ(servers[serverKey]["inbound"], "imap.example.net");

    // The switched-off autoresponder shows in every record.
    exec("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('mail.autoresponder.enabled', '0')");
    QvDefaults::init(*conn);
    Reply off = get(kAdminKey, "/mailboxes?show=new");
    EXPECT_EQ(off.doc["data"]["servers"][serverKey]["autoresponder"], false) << off.body;

    // The form needs the create right; "new" among other flags is a list
    // request, which knows no show flags.
    EXPECT_EQ(get(kReadOnlyKey, "/mailboxes?show=new").status, 401);
    Reply mixed = get(kAdminKey, "/mailboxes?show=new,short");
    EXPECT_EQ(mixed.status, 400) << mixed.body;
    EXPECT_EQ(mixed.detail(), "Unrecognized show flag: new");
    // C200 is offered its own host only.
    Reply theirs = get(kC200Key, "/mailboxes?show=new");
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    ASSERT_EQ(theirs.doc["data"]["domains"].size(), 1u) << theirs.body;
    EXPECT_EQ(theirs.doc["data"]["domains"][0]["name"], "c200.example");
}

// Another customer's mailbox is out of reach by address and by id, as is
// every mailbox to a key without the right and to a mailbox's own login.
TEST_P(RestMailboxes, OnlyTheCallersOwnMailboxesAreReached)
{
    const std::string web = contract("mailweb", "example.org");
    const std::string mine = mailbox(web, {"alice", "example.org"});
    const std::string theirsContract = contract("c200mail", "c200.example", 3);
    const std::string theirs = mailbox(theirsContract, {"mallory", "c200.example"});
    const std::string adminsIdText = get(kAdminKey, "/mailboxes").doc["data"][0]["id"];
    const std::string c200IdText = get(kC200Key, "/mailboxes").doc["data"][0]["id"];

    struct Case {
        const char* what;
        std::string key, method, path;
        int status;
    } cases[] = {
        {"another customer's mailbox by address", kC400Key, "GET", "/mailboxes/alice@example.org", 404},
        {"another customer's mailbox by its id text", kC400Key, "GET", "/mailboxes/" + adminsIdText, 404},
        {"a sub-customer's mailbox without a right on its contract", kResellerKey, "GET",
         "/mailboxes/mallory@c200.example", 404},
        {"the customer's own id text under another salt", kC200Key, "GET", "/mailboxes/" + adminsIdText, 404},
        {"an id text that does not decrypt", kAdminKey, "GET", "/mailboxes/zzzzzz", 404},
        {"a path that is neither address nor id", kAdminKey, "GET", "/mailboxes/a%0Ab@example.org", 404},
        {"another customer's mailbox to delete", kC400Key, "DELETE", "/mailboxes/" + c200IdText, 404},
        {"a read-only key deletes", kReadOnlyKey, "DELETE", "/mailboxes/mallory@c200.example", 401},
        {"no key", "", "GET", "/mailboxes", 401},
        {"no key, one mailbox", "", "GET", "/mailboxes/alice@example.org", 401},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        EXPECT_EQ(r.body.find("alice"), std::string::npos) << c.what;
        EXPECT_EQ(r.body.find("mallory"), std::string::npos) << c.what;
    }
    Reply patched = call(kC400Key, "PATCH", "/mailboxes/alice@example.org", json{{"description", "mine now"}});
    EXPECT_EQ(patched.status, 404) << patched.body;
    EXPECT_EQ(text("SELECT MB_DESCRIPTION FROM MAILBOXES WHERE MB_ID=" + mine), "");
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=" + theirs), "1");

    // A browser session of the customer reads its own and nothing else.
    const Login c200 = browserLogin("c200");
    Reply own = as(c200, "GET", "/mailboxes");
    ASSERT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(addresses(own), (std::vector<std::string>{"mallory@c200.example"}));
    EXPECT_EQ(as(c200, "GET", "/mailboxes/alice@example.org").status, 404);

    // A mailbox's own web login is no panel user: it reaches no mailbox of
    // the REST API, not even its own.
    exec("UPDATE MAILBOXES SET MB_WEBLOGIN=1, MB_PASSWORD='" + Crypt::encrypt("ct:boxsecret") + "' WHERE MB_ID=" +
         theirs);
    const Login box = browserLogin("mallory@c200.example", "boxsecret");
    ASSERT_FALSE(box.id.empty());
    for (const std::string& path : {std::string("/mailboxes"), std::string("/mailboxes/alice@example.org"),
                                    std::string("/mailboxes/mallory@c200.example"), std::string("/mailboxes?show=new")}) {
        Reply r = as(box, "GET", path);
        EXPECT_EQ(r.status, 401) << path << " " << r.body;
    }
    EXPECT_EQ(as(box, "DELETE", "/mailboxes/mallory@c200.example").status, 401);
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=" + theirs), "1");
}

// Creation, change and deletion: stored with their pending status, the
// answers the resource gives, and the mail server's agent told only when
// it is connected.
TEST_P(RestMailboxes, MailboxesAreCreatedChangedAndDeleted)
{
    contract("mailweb", "example.org");
    const json body{{"name", "Alice"}, {"domain", "example.org"}, {"mailbox", true}, {"password", "Corr3ct-horse"},
                    {"quotaSize", 100}, {"description", "Sales"}};
    // No agent: stored and waiting.
    Reply made = call(kAdminKey, "POST", "/mailboxes", body);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/mailboxes/alice@example.org");
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='alice'"), "0");
    // The password is stored encrypted, and no answer carries it.
    EXPECT_EQ(text("SELECT MB_PASSWORD FROM MAILBOXES WHERE MB_NAME='alice'").find("Corr3ct-horse"), std::string::npos);
    Reply read = get(kAdminKey, "/mailboxes/alice@example.org");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["status"], "creating");
    EXPECT_EQ(read.doc["data"]["quotaSize"], 100);
    EXPECT_EQ(read.body.find("Corr3ct-horse"), std::string::npos);
    expectNoCredential(read);

    // The same address again is refused and not stored twice.
    Reply again = call(kAdminKey, "POST", "/mailboxes", body);
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES"), 1u);

    connectAgent();
    Reply second = call(kAdminKey, "POST", "/mailboxes",
                        json{{"name", "bob"}, {"domain", "example.org"}, {"mailbox", false},
                             {"forward", {{"enabled", true}, {"addresses", {"bob@elsewhere.net"}}}}});
    ASSERT_EQ(second.status, 201) << second.body;
    const json added = nextCommand("QV.mail.add");
    ASSERT_FALSE(added.is_null()) << "no QV.mail.add reached the agent";
    EXPECT_NE(added.dump().find("bob"), std::string::npos) << added.dump();

    // The agent reports both mailboxes made; an empty change set then
    // touches nothing.
    for (const char* name : {"alice", "bob"}) {
        json done{{"name", name}, {"domain", "example.org"}, {"status", true}};
        Objects::Mailbox::handleMailboxAddUpdateStatus(
            serviceobjecttest::arrivedOn(*agent, "QV.mail.add.status", done.dump()), done);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_STATUS=1"), 2u);
    Reply empty = call(kAdminKey, "PATCH", "/mailboxes/bob@example.org", json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='bob'"), "1");

    const std::string bobId = get(kAdminKey, "/mailboxes" + q({{"search", "bob"}})).doc["data"][0]["id"];
    Reply changed = call(kAdminKey, "PATCH", "/mailboxes/" + bobId, json{{"description", "Forwards"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty()) << changed.body;
    EXPECT_EQ(text("SELECT MB_DESCRIPTION FROM MAILBOXES WHERE MB_NAME='bob'"), "Forwards");
    EXPECT_EQ(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='bob'"), "9");
    EXPECT_FALSE(nextCommand("QV.mail.edit").is_null());
    Reply invalid = call(kAdminKey, "PATCH", "/mailboxes/bob@example.org", json{{"purgeTrash", 366}});
    EXPECT_EQ(invalid.status, 400) << invalid.body;

    // Deletion needs no confirmation; the row waits for the agent's answer.
    Reply gone = call(kAdminKey, "DELETE", "/mailboxes/alice@example.org");
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(std::stoul(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='alice'")) & 4, 4u);
    EXPECT_FALSE(nextCommand("QV.mail.delete").is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=2 AND LOG_EVENTID=4"), 2u);

    // A mail service that lost its server could never carry a removal out:
    // 404, and the mailbox is not marked.
    exec("UPDATE MAILSERVERS SET MS_SERVERID=NULL");
    Reply orphan = call(kAdminKey, "DELETE", "/mailboxes/bob@example.org");
    EXPECT_EQ(orphan.status, 404) << orphan.body;
    EXPECT_EQ(std::stoul(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='bob'")) & 4, 0u);
}

// The forwards of a removed mailbox's contract that led to it alone (its
// address in any case, an alias, or a forward that goes as well) are
// marked for removal with it and named in the answer, as are those that
// stay; another contract's forwards are neither touched nor named, and a
// target already on its way out counts for nothing.
TEST_P(RestMailboxes, TheContractsAddressAndMailboxCountsAreLimits)
{
    const std::string id = contract("counted", "counted.example");
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILADDRS=3, HC_MAILBOXES=1 WHERE HC_ID=" + id);
    auto box = [](const std::string& name) {
        return json{{"name", name}, {"domain", "counted.example"}, {"mailbox", true}, {"password", "Corr3ct-horse"},
                    {"quotaSize", 10}};
    };
    auto forward = [](const std::string& name) {
        return json{{"name", name}, {"domain", "counted.example"}, {"mailbox", false},
                    {"forward", {{"enabled", true}, {"addresses", {"elsewhere@example.net"}}}}};
    };
    const std::string full = "Limit exceeded (available: 0)";
    struct Step {
        const char* what;
        const char* method;
        std::string path;
        json body;
        int status;
        json refused;
    } steps[] = {
        {"the one mailbox", "POST", "/mailboxes", box("one"), 201, nullptr},
        {"a second mailbox", "POST", "/mailboxes", box("two"), 400, {{"mailbox", full}}},
        {"a forward takes an address only", "POST", "/mailboxes", forward("fw"), 201, nullptr},
        {"the forward made a mailbox", "PATCH", "/mailboxes/fw@counted.example",
         {{"mailbox", true}, {"password", "Corr3ct-horse"}, {"quotaSize", 10}}, 400, {{"mailbox", full}}},
        {"the stored mailbox changed", "PATCH", "/mailboxes/one@counted.example", {{"mailbox", true}, {"quotaSize", 20}},
         204, nullptr},
        {"the last address", "POST", "/mailboxes", forward("fw2"), 201, nullptr},
        {"an address past the limit", "POST", "/mailboxes", forward("fw3"), 400, {{"name", full}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        Reply r = call(kAdminKey, step.method, step.path, step.body);
        EXPECT_EQ(r.status, step.status) << r.body;
        if (!step.refused.is_null()) {
            EXPECT_EQ(r.doc["detail"], step.refused) << r.body;
        }
    }
    EXPECT_EQ(text("SELECT COUNT(*) || '/' || SUM(MB_TYPE) FROM MAILBOXES WHERE MB_CONTRACTID=" + id), "3/1");
    // Raised limits take the next ones; -1 is no limit.
    exec("UPDATE HOSTINGCONTRACTS SET HC_MAILADDRS=-1, HC_MAILBOXES=2 WHERE HC_ID=" + id);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/mailboxes/fw@counted.example",
                   json{{"mailbox", true}, {"password", "Corr3ct-horse"}, {"quotaSize", 10}}).status,
              204);
    EXPECT_EQ(call(kAdminKey, "POST", "/mailboxes", forward("fw3")).status, 201);
    Reply past = call(kAdminKey, "POST", "/mailboxes", box("three"));
    EXPECT_EQ(past.status, 400) << past.body;
    EXPECT_EQ(past.doc["detail"], (json{{"mailbox", full}})) << past.body;
}

TEST_P(RestMailboxes, ARemovedMailboxTakesTheForwardsThatLedOnlyToIt)
{
    const std::string own = contract("mailweb", "example.org");
    const std::string theirs = contract("mailother", "other.example", 2);
    const std::string info = mailbox(own, {"info", "example.org"});
    alias(info, "contact");
    std::map<std::string, std::string> ids;
    for (const char* name : {"sales", "support", "team", "desk", "old"})
        ids[name] = mailbox(own, {name, "example.org", 0, 0, "", false});
    ids["other"] = mailbox(own, {"other", "example.org"});
    ids["foreign"] = mailbox(theirs, {"foreign", "other.example", 0, 0, "", false});
    forward(ids["sales"], "Info@Example.org");
    forward(ids["support"], "contact@example.org");
    forward(ids["team"], "info@example.org");
    forward(ids["team"], "x@elsewhere.net");
    forward(ids["other"], "info@example.org");
    forward(ids["desk"], "sales@example.org");
    forward(ids["old"], "y@elsewhere.net");
    exec("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS, MF_DELETE) VALUES (" + ids["old"] +
         ", 'info@example.org', 1)");
    forward(ids["foreign"], "info@example.org");

    Reply gone = call(kAdminKey, "DELETE", "/mailboxes/info@example.org");
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc["data"],
        (json{{"forwardsRemoved", {"desk@example.org", "sales@example.org", "support@example.org"}},
            {"forwardsKept", {"other@example.org", "team@example.org"}}}))
        << gone.body;
    for (const auto& [name, id] : ids) {
        const bool removed = name == "sales" || name == "support" || name == "desk";
        EXPECT_EQ(std::stoul(text("SELECT MB_STATUS FROM MAILBOXES WHERE MB_ID=" + id)) & 4, removed ? 4u : 0u)
            << name;
    }
    // Each removal is in the event log, as one asked for by itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM LOG WHERE LOG_MODULEID=2 AND LOG_EVENTID=11"), 4u);

    // Nothing led to this one: the answer is the plain one.
    Reply plain = call(kAdminKey, "DELETE", "/mailboxes/old@example.org");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.doc, (json{{"success", true}}));
}

// Who may set an address's hourly sending limit is one rule for a new
// address and a stored one, reached by address or by id: the contract's
// owner may, also when it acts as its customer; the customer the contract is
// for may not.
TEST_P(RestMailboxes, TheSendingLimitFollowsOneRuleForNewAndStoredAddresses)
{
    exec("UPDATE MAILSERVERS SET MS_OUTBOUND_LIMIT=1 WHERE MS_ID=1");
    // C200's contract, owned by its reseller R100.
    const std::string id = contract("resold", "resold.example", 3);
    exec("UPDATE HOSTINGCONTRACTS SET HC_OWNERID=2 WHERE HC_ID=" + id);
    const std::vector<std::string> asCustomer{"X-Customer-ID: C200"};
    auto box = [](const std::string& name, const json& limit) {
        return json{{"name", name}, {"domain", "resold.example"}, {"mailbox", true}, {"password", "Corr3ct-horse"},
                    {"quotaSize", 10}, {"limit", limit}};
    };
    const json refused = {{"limit", {{"perHour", "Not permitted to change this setting"}}}};
    auto limitOf = [this](const std::string& name) {
        return text("SELECT COALESCE(MB_LIMIT_HOUR, -1) FROM MAILBOXES WHERE MB_NAME='" + name + "'");
    };

    // The reseller acting as C200: made with its limit, then changed by
    // address and by id.
    Reply made = call(kResellerKey, "POST", "/mailboxes", box("ann", {{"perHour", 10}}), asCustomer);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(limitOf("ann"), "10");
    Reply read = call(kResellerKey, "GET", "/mailboxes/ann@resold.example", std::nullopt, asCustomer);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["limit"]["editable"], true) << read.body;
    Reply byAddress = call(kResellerKey, "PATCH", "/mailboxes/ann@resold.example", json{{"limit", {{"perHour", 20}}}},
                           asCustomer);
    EXPECT_EQ(byAddress.status, 204) << byAddress.body;
    EXPECT_EQ(limitOf("ann"), "20");
    const std::string annId = read.doc["data"]["id"];
    Reply byId = call(kResellerKey, "PATCH", "/mailboxes/" + annId, json{{"limit", {{"perHour", 30}}}}, asCustomer);
    EXPECT_EQ(byId.status, 204) << byId.body;
    EXPECT_EQ(limitOf("ann"), "30");

    // C200 itself: neither on a new address nor on a stored one, by either
    // name.
    Reply own = call(kC200Key, "POST", "/mailboxes", box("bea", {{"perHour", 10}}));
    EXPECT_EQ(own.status, 400) << own.body;
    EXPECT_EQ(own.doc["detail"], refused) << own.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='bea'"), 0u);
    Reply ownRead = get(kC200Key, "/mailboxes/ann@resold.example");
    ASSERT_EQ(ownRead.status, 200) << ownRead.body;
    EXPECT_FALSE(ownRead.doc["data"]["limit"].contains("editable")) << ownRead.body;
    // Ids are encrypted with the caller's own key.
    const std::string ownId = ownRead.doc["data"]["id"];
    for (const std::string& path : {std::string("/mailboxes/ann@resold.example"), "/mailboxes/" + ownId}) {
        Reply changed = call(kC200Key, "PATCH", path, json{{"limit", {{"perHour", 99}}}});
        EXPECT_EQ(changed.status, 400) << path << ": " << changed.body;
        EXPECT_EQ(changed.doc["detail"], refused) << path;
    }
    EXPECT_EQ(limitOf("ann"), "30");
}

// A forward-only address needs forwarding on and an address to forward
// to; the refusal names the member that is missing, not one that was given.
TEST_P(RestMailboxes, AForwardOnlyAddressIsRefusedUnderTheMemberItLacks)
{
    contract("mailweb", "example.org");
    const json given = json::array({"bob@elsewhere.net"});
    const struct {
        const char* what;
        json forward;
        json detail;
    } cases[] = {
        {"addresses without enabled", {{"addresses", given}}, {{"forward", {{"enabled", "Missing input"}}}}},
        {"addresses with forwarding off", {{"enabled", false}, {"addresses", given}},
         {{"forward", {{"enabled", "Missing input"}}}}},
        {"forwarding on without addresses", {{"enabled", true}}, {{"forward", {{"addresses", "Missing input"}}}}},
        {"neither", json::object(), {{"forward", {{"addresses", "Missing input"}}}}},
    };
    for (const auto& c : cases) {
        Reply r = call(kAdminKey, "POST", "/mailboxes",
                       json{{"name", "bob"}, {"domain", "example.org"}, {"mailbox", false}, {"forward", c.forward}});
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(r.doc["detail"], c.detail) << c.what << ": " << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES"), 0u);
}

// A body that another customer's domain, map syntax, nesting or size
// would carry past the rules is refused, and nothing is stored.
TEST_P(RestMailboxes, HostileBodiesStoreNothing)
{
    contract("mailweb", "example.org");
    contract("c200mail", "c200.example", 3);
    const json good{{"name", "eve"}, {"domain", "example.org"}, {"mailbox", true}, {"password", "Corr3ct-horse"}};
    auto with = [&](const std::string& key, const json& value) {
        json j = good;
        j[key] = value;
        return j;
    };
    struct Case {
        const char* what;
        std::string key;
        json body;
        std::vector<int> statuses;
    } cases[] = {
        {"another customer's domain", kC400Key, good, {400, 404}},
        {"a sub-customer's domain without a right on its contract", kResellerKey, with("domain", "c200.example"),
         {400, 404}},
        {"a line feed in the name", kAdminKey, with("name", "eve\nbob"), {400}},
        {"map syntax in the name", kAdminKey, with("name", "eve: bob@evil.example"), {400}},
        {"a line feed in an alias", kAdminKey, with("aliases", json{"ok", "x\nroot"}), {400}},
        {"a forward with map syntax", kAdminKey,
         with("forward", {{"enabled", true}, {"addresses", {"a@b.example, root@localhost"}}}), {400}},
        {"a key without a rule", kAdminKey, with("id", 5), {400}},
        {"a password with a line feed", kAdminKey, with("password", "pass\nword"), {400}},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, "POST", "/mailboxes", c.body);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
            << c.what << " " << r.status << " " << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES"), 0u) << c.what;
    }
    // Nested deeper than the parser goes, and larger than a body may be.
    const std::string deep = "{\"name\":\"eve\",\"x\":" + std::string(70, '[') + std::string(70, ']') + "}";
    Reply nested = httptest::exchange(
        *server, httptest::jsonRequest("POST", "/quintovale/api/v1/mailboxes", "test",
                                       {"Authorization: Bearer " + kAdminKey},
                                       httptest::bodyHeaders(deep, "application/json"), deep));
    EXPECT_EQ(nested.status, 400) << nested.body;
    const std::string large = "{\"name\":\"" + std::string(4 * 1024 * 1024, 'a') + "\"}";
    Reply huge = httptest::exchange(
        *server, httptest::jsonRequest("POST", "/quintovale/api/v1/mailboxes", "test",
                                       {"Authorization: Bearer " + kAdminKey},
                                       httptest::bodyHeaders(large, "application/json"), large));
    EXPECT_EQ(huge.status, 400) << huge.body.substr(0, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES"), 0u);
}

// Mailboxes of sixteen contracts made at once, round after round: InnoDB's
// gap locks on the mailboxes' indexes let two inserts deadlock, and the
// panel runs the request again instead of answering 500. Every mailbox is
// stored once, none half.
TEST_P(RestMailboxes, MailboxesMadeAtOnceAreAllStored)
{
    constexpr int kContracts = 16, kRounds = 3;
    for (int i = 0; i < kContracts; ++i)
        contract("wave" + std::to_string(i), "wave" + std::to_string(i) + ".example");
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Call> calls;
        for (int i = 0; i < kContracts; ++i)
            calls.push_back({kAdminKey, "POST", "/mailboxes",
                             json{{"name", "box" + std::to_string(round)},
                                  {"domain", "wave" + std::to_string(i) + ".example"},
                                  {"mailbox", true},
                                  {"password", "Corr3ct-horse"}}});
        for (const Reply& r : callAtOnce(calls))
            EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='box" + std::to_string(round) + "'"),
                  uint64_t(kContracts));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILBOXES"), uint64_t(kContracts * kRounds));
}

QV_SESSION_BACKENDS(RestMailboxes);

} // namespace mailboxes_test
