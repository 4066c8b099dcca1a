// The FTP accounts of a web space over the REST API with API keys on SQLite
// and MariaDB: the list within the caller's rights, reading, creating,
// changing and deleting a customer's own accounts only, and the change sent
// at once to the web server's agent when it is connected.

#include "RestFixture.h"

namespace ftpaccounts_test {

using namespace resttest;

class RestFtp : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (int customer : {1, 2, 3, 5})
            grant(customer, Rights::HOSTING_FTP);
    }

    // A contract of the customer on web server 1 with its web space set up,
    // its system login (named as the contract) and the customer's rights
    // on it: (2, 0) and, unless withFtp is false, (2, 5).
    std::string contract(const std::string& name, int customer = 1, bool withFtp = true, const char* server = "1")
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE, HC_PATH, HC_GROUPNAME, "
             "HC_FTPACCOUNTS) VALUES (" + std::to_string(customer) + ", '" + name + "', " + server + ", 100, '/var/www/" +
             name + "', '" + name + "', -1)");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + id + ", '" +
             name + "', 0, 1, '/var/www/" + name + "')");
        for (const char* permission : {"0", "5"}) {
            if (!withFtp && std::string(permission) == "5")
                continue;
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
        }
        return id;
    }

    static json account(const std::string& login, const std::string& baseDir = "htdocs")
    {
        return json{{"login", login}, {"password", "Pass-" + login + "-1"}, {"baseDir", baseDir}};
    }

    // Logins of a list answer, in its order.
    static std::vector<std::string> logins(const Reply& r)
    {
        std::vector<std::string> out;
        for (const json& row : r.doc["data"])
            out.push_back(row.value("login", ""));
        return out;
    }

};

TEST_P(RestFtp, AccountsAreCreatedListedReadChangedAndDeleted)
{
    const std::string id = contract("c200web", 3);
    Reply none = get(kC200Key, "/webspace/c200web/ftp?search=upload");
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.doc, (json{{"success", true}, {"count", 0}, {"data", json::array()}}));

    Reply made = call(kC200Key, "POST", "/webspace/c200web/ftp", account("upload", "/htdocs/up"));
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    // The stored login carries the contract's FTP prefix.
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/webspace/c200web/ftp/c200web-upload");
    EXPECT_EQ(text("SELECT AC_HOME FROM ACCOUNTS WHERE AC_LOGIN='c200web-upload'"), "/var/www/c200web/htdocs/up");
    EXPECT_EQ(text("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_LOGIN='c200web-upload'"), "2");

    Reply read = get(kC200Key, "/webspace/c200web/ftp/c200web-upload");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["login"], "c200web-upload");
    EXPECT_EQ(read.doc["data"]["baseDir"], "/htdocs/up");
    EXPECT_EQ(read.doc["data"]["userType"], "virtual");
    EXPECT_TRUE(read.doc["data"].contains("lastPasswordChange")) << read.body;
    EXPECT_FALSE(read.doc["data"].contains("password")) << read.body;

    ASSERT_EQ(call(kC200Key, "POST", "/webspace/c200web/ftp", account("deploy", "logs")).status, 201);
    // A home beside the web space (the root is a prefix of its name) keeps
    // its whole path; internal and deleted accounts never appear.
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + id +
         ", 'c200web-beside', 1, 1, '/var/www/c200webx/data')");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_INTERNAL) VALUES (" + id +
         ", 'c200web-builder', 1, 1, 1)");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_DELETED) VALUES (" + id +
         ", 'c200web-gone', 1, 1, 1)");
    Reply all = get(kC200Key, "/webspace/c200web/ftp");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.doc["count"], 4);
    EXPECT_EQ(logins(all), (std::vector<std::string>{"c200web", "c200web-beside", "c200web-deploy", "c200web-upload"}));
    // The system account's home is the web space itself: no "baseDir".
    EXPECT_EQ(all.doc["data"][0], (json{{"login", "c200web"}, {"userType", "system"}}));
    EXPECT_EQ(all.doc["data"][1]["baseDir"], "/var/www/c200webx/data");

    struct Query {
        const char* query;
        std::vector<std::string> expected;
    } queries[] = {
        {"?search=deploy", {"c200web-deploy"}},
        // Found by its home directory alone.
        {"?search=htdocs", {"c200web-upload"}},
        {"?search=builder", {}},
        {"?sort=baseDir,desc", {"c200web-beside", "c200web-deploy", "c200web-upload", "c200web"}},
        {"?sort=login,desc&count=2&page=1", {"c200web-upload", "c200web-deploy"}},
        {"?sort=login&count=2&page=2", {"c200web-deploy", "c200web-upload"}},
    };
    for (const Query& q : queries) {
        Reply r = get(kC200Key, std::string("/webspace/c200web/ftp") + q.query);
        ASSERT_EQ(r.status, 200) << q.query << " " << r.body;
        EXPECT_EQ(logins(r), q.expected) << q.query;
    }
    EXPECT_EQ(get(kC200Key, "/webspace/c200web/ftp?sort=AC_TMPPWD").status, 400);

    // A change needs a value; a new password is stored encrypted.
    Reply empty = call(kC200Key, "PATCH", "/webspace/c200web/ftp/c200web-upload", json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.doc["detail"], "At least one value needs to be modified") << empty.body;
    EXPECT_EQ(call(kC200Key, "PATCH", "/webspace/c200web/ftp/c200web-upload", json::array()).status, 400);
    const std::string before = text("SELECT AC_TMPPWD FROM ACCOUNTS WHERE AC_LOGIN='c200web-upload'");
    Reply changed = call(kC200Key, "PATCH", "/webspace/c200web/ftp/c200web-upload", json{{"password", "Changed-2!"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    const std::string stored = text("SELECT AC_TMPPWD FROM ACCOUNTS WHERE AC_LOGIN='c200web-upload'");
    EXPECT_NE(stored, before);
    EXPECT_EQ(stored.find("Changed-2!"), std::string::npos);
    Reply badDir = call(kC200Key, "PATCH", "/webspace/c200web/ftp/c200web-upload", json{{"baseDir", "../../etc"}});
    EXPECT_EQ(badDir.status, 400) << badDir.body;
    // A rename is refused rather than answered as done.
    Reply renamed = call(kC200Key, "PATCH", "/webspace/c200web/ftp/c200web-upload",
                         json{{"login", "renamed"}, {"password", "Other-3!"}});
    EXPECT_EQ(renamed.status, 400) << renamed.body;
    EXPECT_EQ(renamed.doc["detail"], (json{{"login", "Modification not allowed"}})) << renamed.body;
    EXPECT_EQ(text("SELECT AC_TMPPWD FROM ACCOUNTS WHERE AC_LOGIN='c200web-upload'"), stored);

    Reply gone = call(kC200Key, "DELETE", "/webspace/c200web/ftp/c200web-upload");
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(get(kC200Key, "/webspace/c200web/ftp/c200web-upload").status, 404);
    EXPECT_EQ(get(kC200Key, "/webspace/c200web/ftp").doc["count"], 3);
    // The row waits, marked deleted, for the agent's confirmation.
    EXPECT_EQ(text("SELECT AC_DELETED FROM ACCOUNTS WHERE AC_LOGIN='c200web-upload'"), "1");
    // The system account is never deleted here.
    EXPECT_EQ(call(kC200Key, "DELETE", "/webspace/c200web/ftp/c200web").status, 400);

    for (const Reply& r : {made, read, all, changed, gone}) {
        expectNoCredential(r);
        EXPECT_EQ(r.body.find("Pass-"), std::string::npos) << r.body;
    }
}

// Another customer's contract, another contract's login, a contract whose
// FTP right is not granted and keys without the right are all refused, and
// nothing moves.
TEST_P(RestFtp, OnlyTheCallersOwnAccountsAreReached)
{
    contract("c200web", 3);
    contract("c200nof", 3, false);
    contract("c200other", 3);
    contract("c400web", 5);
    ASSERT_EQ(call(kC200Key, "POST", "/webspace/c200web/ftp", account("mine")).status, 201);
    ASSERT_EQ(call(kC400Key, "POST", "/webspace/c400web/ftp", account("theirs")).status, 201);
    ASSERT_EQ(call(kC200Key, "POST", "/webspace/c200other/ftp", account("beside")).status, 201);
    const std::string rows = text("SELECT COUNT(*) FROM ACCOUNTS");
    const std::string passwords = text("SELECT AC_TMPPWD FROM ACCOUNTS WHERE AC_LOGIN='c200web-mine'");

    struct Case {
        const char* what;
        std::string key, method, path;
        std::optional<json> body;
        int status;
    } cases[] = {
        {"another customer's list", kC400Key, "GET", "/webspace/c200web/ftp", std::nullopt, 404},
        {"another customer's account", kC400Key, "GET", "/webspace/c200web/ftp/c200web-mine", std::nullopt, 404},
        {"another customer's account through the caller's own contract", kC400Key, "PATCH",
         "/webspace/c400web/ftp/c200web-mine", json{{"password", "Hijacked-1"}}, 404},
        {"deleting through the caller's own contract", kC400Key, "DELETE", "/webspace/c400web/ftp/c200web-mine",
         std::nullopt, 404},
        {"the customer's account through its other contract", kC200Key, "DELETE",
         "/webspace/c200other/ftp/c200web-mine", std::nullopt, 404},
        {"deleting another customer's account", kC400Key, "DELETE", "/webspace/c200web/ftp/c200web-mine",
         std::nullopt, 404},
        {"creating in another customer's contract", kC400Key, "POST", "/webspace/c200web/ftp",
         account("intruder"), 404},
        {"creating where the FTP right on the contract is not granted", kC200Key, "POST", "/webspace/c200nof/ftp",
         account("nof"), 401},
        {"a sub-user without the FTP right", kStaffKey, "GET", "/webspace/c200web/ftp", std::nullopt, 401},
        {"a read-only key", kReadOnlyKey, "DELETE", "/webspace/c200web/ftp/c200web-mine", std::nullopt, 401},
        {"a read-only key creating", kReadOnlyKey, "POST", "/webspace/c200web/ftp", account("ro"), 401},
        {"no key", "", "GET", "/webspace/c200web/ftp", std::nullopt, 401},
        {"a login outside the route's alphabet", kC200Key, "GET", "/webspace/c200web/ftp/c200web-mine'--",
         std::nullopt, 404},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM ACCOUNTS"), rows);
    EXPECT_EQ(text("SELECT AC_TMPPWD FROM ACCOUNTS WHERE AC_LOGIN='c200web-mine'"), passwords);
    EXPECT_EQ(text("SELECT AC_DELETED FROM ACCOUNTS WHERE AC_LOGIN='c200web-mine'"), "0");
    // A contract without the FTP right lists nothing of it.
    EXPECT_EQ(get(kC200Key, "/webspace/c200nof/ftp").doc["count"], 0);
    // Each customer lists only its own.
    EXPECT_EQ(logins(get(kC400Key, "/webspace/c400web/ftp")), (std::vector<std::string>{"c400web", "c400web-theirs"}));
    EXPECT_EQ(logins(get(kC200Key, "/webspace/c200web/ftp")), (std::vector<std::string>{"c200web", "c200web-mine"}));

    // A login the body names that could leave its configuration line.
    for (const std::string& login : std::vector<std::string>{"a'b", "x\nUser root", "../etc", std::string(70, 'a')}) {
        Reply r = call(kC200Key, "POST", "/webspace/c200web/ftp", account(login));
        EXPECT_EQ(r.status, 400) << login << " " << r.body;
    }
    EXPECT_EQ(text("SELECT COUNT(*) FROM ACCOUNTS"), rows);
}

// Two customers of one reseller (which set no prefix of its own) each
// name an account "upload": each login carries its own contract's name, so
// neither takes the other's, and a refusal speaks only of the caller's own
// accounts. A login stored before contracts below a reseller took a prefix
// keeps working.
TEST_P(RestFtp, TheCustomersOfAResellerEachHaveTheirOwnLogins)
{
    const std::string c300Key = "c300c300c300c300c300c300c300c300";
    // C300, R100's other customer, as its main user.
    addKey(6, 0, "c300-key", c300Key, 15);
    exec("INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (6, 0, 0)");
    grant(4, Rights::PANEL_API);
    grant(4, Rights::HOSTING_FTP);
    const std::string c200 = contract("c200web", 3);
    contract("c300web", 4);
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID, AC_HOME) VALUES (" + c200 +
         ", 'upload', 1, 1, '/var/www/c200web/htdocs')");

    for (const auto& [key, contract] : {std::pair{kC200Key, "c200web"}, std::pair{c300Key, "c300web"}}) {
        Reply made = call(key, "POST", std::string("/webspace/") + contract + "/ftp", account("upload"));
        ASSERT_EQ(made.status, 201) << contract << ": " << made.body;
        EXPECT_EQ(made.headers["location"], std::string("/quintovale/api/v1/webspace/") + contract + "/ftp/" +
                                                contract + "-upload");
    }
    // The name taken again is the caller's own, and the refusal says no
    // more than that.
    Reply again = call(c300Key, "POST", "/webspace/c300web/ftp", account("upload"));
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(again.doc["detail"], (json{{"login", "Name already in use"}})) << again.body;
    EXPECT_EQ(again.body.find("c200"), std::string::npos) << again.body;

    EXPECT_EQ(logins(get(kC200Key, "/webspace/c200web/ftp")),
              (std::vector<std::string>{"c200web", "c200web-upload", "upload"}));
    EXPECT_EQ(logins(get(c300Key, "/webspace/c300web/ftp")), (std::vector<std::string>{"c300web", "c300web-upload"}));
    EXPECT_EQ(get(kC200Key, "/webspace/c200web/ftp/upload").status, 200);
    EXPECT_EQ(get(c300Key, "/webspace/c200web/ftp/upload").status, 404);
    EXPECT_EQ(call(kC200Key, "DELETE", "/webspace/c200web/ftp/upload").status / 100, 2);
}

TEST_P(RestFtp, AConnectedAgentGetsTheChangeAtOnceAnOfflineOneLater)
{
    contract("c200web", 3);
    // Without an agent the change is stored and waits.
    ASSERT_EQ(call(kC200Key, "POST", "/webspace/c200web/ftp", account("offline")).status, 201);
    EXPECT_EQ(text("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_LOGIN='c200web-offline'"), "2");

    connectAgent();
    ASSERT_EQ(call(kC200Key, "POST", "/webspace/c200web/ftp", account("online")).status, 201);
    const json added = nextCommand("QV.ftp.add");
    ASSERT_TRUE(added.is_object()) << added.dump();
    EXPECT_NE(added.dump().find("c200web-online"), std::string::npos) << added.dump();
    // Only the one account of the request goes out.
    EXPECT_EQ(added.dump().find("c200web-offline"), std::string::npos) << added.dump();

    ASSERT_EQ(call(kC200Key, "DELETE", "/webspace/c200web/ftp/c200web-offline").status, 200);
    const json deleted = nextCommand("QV.ftp.del");
    EXPECT_EQ(deleted.value("name", ""), "c200web-offline") << deleted.dump();
}

TEST_P(RestFtp, AContractWithoutWebServerStoresNoAccount)
{
    contract("c200bare", 3, true, "NULL");
    Reply r = call(kC200Key, "POST", "/webspace/c200bare/ftp", account("lost"));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_TYPE=1"), "0");
}

// FTP logins of sixteen contracts made at once, round after round: each is
// stored once, none answered 500 for a conflict of the database.
TEST_P(RestFtp, LoginsMadeAtOnceAreAllStored)
{
    constexpr int kContracts = 16, kRounds = 3;
    for (int i = 0; i < kContracts; ++i)
        contract("wave" + std::to_string(i));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Call> calls;
        for (int i = 0; i < kContracts; ++i)
            calls.push_back({kAdminKey, "POST", "/webspace/wave" + std::to_string(i) + "/ftp",
                             account("up" + std::to_string(round) + "x" + std::to_string(i))});
        for (const Reply& r : callAtOnce(calls))
            EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_LOGIN LIKE '%up" + std::to_string(round) + "x%'"),
                  uint64_t(kContracts));
    }
}

QV_ON_BOTH_BACKENDS(RestFtp);

} // namespace ftpaccounts_test
