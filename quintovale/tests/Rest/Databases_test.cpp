// The customer databases of hosting contracts over the REST API with API
// keys, on SQLite and MariaDB: creation, reading, change and deletion with
// the pending job pushed to a connected database server's agent, the
// refusals of other customers' databases, of keys without the right, of a
// contract without databases left, and the single sign-on address.

#include "RestFixture.h"


namespace databases_test {

using namespace resttest;

class RestDatabases : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        // The database right as a module right of the sessions; the
        // contracts grant it per object below.
        for (int customer : {1, 3, 5})
            grant(customer, 2, 6);
        exec("UPDATE SERVERS SET SRV_HOSTNAME='db.example.net' WHERE SRV_ID=1");
        exec("INSERT INTO DBSERVERS (DBS_ID, DBS_SERVERID, DBS_MANAGED, DBS_FOUND, DBS_CODE, DBS_HOST, DBS_ADMINLINK, "
             "DBS_SSO) VALUES (10, 1, 1, 1, 'mysql', 'localhost', 'https://pma.example.net/tool//?lang=en', 1)");
    }

    // A contract of the customer with its databases on server 1, and the
    // customer's rights (2, 0) and (2, 6) on it.
    void contract(const std::string& name, int customer, int databases = -1)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, HC_DATABASES) VALUES (" +
             std::to_string(customer) + ", '" + name + "', 1, 1, " + std::to_string(databases) + ")");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        for (const char* permission : {"0", "6"})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
    }
    // The database's path from the Location of its creation.
    static std::string pathOf(const Reply& made)
    {
        const std::string location = made.headers.count("location") ? made.headers.at("location") : "";
        const std::string prefix = "/quintovale/api/v1";
        return location.compare(0, prefix.size(), prefix) == 0 ? location.substr(prefix.size()) : location;
    }

};

// Creation, reading, change and deletion: stored with their pending
// status, the agent told only when connected, no password in any answer.
TEST_P(RestDatabases, DatabasesAreCreatedReadChangedAndDeleted)
{
    contract("shopweb", 1);
    const json body{{"account", "shopweb"}, {"name", "shop"}, {"login", "shopuser"}, {"password", "Corr3ct horse"},
        {"comment", "the shop"}};
    Reply made = call(kAdminKey, "POST", "/databases", body);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    const std::string path = pathOf(made);
    ASSERT_EQ(path.rfind("/databases/", 0), 0u) << path;
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='shop'"), "0");
    EXPECT_EQ(text("SELECT DB_PASSWORD FROM DBS WHERE DB_NAME='shop'").find("Corr3ct"), std::string::npos);

    Reply read = get(kAdminKey, path);
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["name"], "shop");
    EXPECT_EQ(read.doc["data"]["login"], "shopuser");
    EXPECT_EQ(read.doc["data"]["comment"], "the shop");
    EXPECT_EQ(read.doc["data"]["id"], path.substr(std::string("/databases/").size()));
    EXPECT_EQ(read.doc["data"]["server"]["hostname"], "db.example.net");
    EXPECT_FALSE(read.doc["data"].contains("backup"));
    EXPECT_EQ(read.body.find("Corr3ct"), std::string::npos);
    Reply withBackup = get(kAdminKey, path + "?show=backup");
    ASSERT_EQ(withBackup.status, 200) << withBackup.body;
    EXPECT_EQ(withBackup.doc["data"]["backup"]["list"], json::array());
    EXPECT_TRUE(withBackup.doc["data"]["backup"].contains("manual"));
    EXPECT_EQ(get(kAdminKey, path + "?show=secrets").status, 400);

    // The same name again is refused and not stored twice.
    Reply again = call(kAdminKey, "POST", "/databases", body);
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "1");

    connectAgent();
    Reply second = call(kAdminKey, "POST", "/databases",
        json{{"account", "shopweb"}, {"name", "blog"}, {"login", "bloguser"}, {"password", "Blog pw 1"}});
    ASSERT_EQ(second.status, 201) << second.body;
    const json added = nextCommand("QV.db.add");
    ASSERT_FALSE(added.is_null()) << "no QV.db.add reached the agent";
    EXPECT_EQ(added["name"], "blog");
    EXPECT_EQ(added["passwd"], "Blog pw 1");
    const std::string blog = pathOf(second);

    Reply empty = call(kAdminKey, "PATCH", blog, json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");
    Reply fixedName = call(kAdminKey, "PATCH", blog, json{{"name", "other"}});
    EXPECT_EQ(fixedName.status, 400) << fixedName.body;
    Reply changed = call(kAdminKey, "PATCH", blog, json{{"comment", "news"}});
    EXPECT_EQ(changed.status, 204) << changed.body;
    EXPECT_TRUE(changed.body.empty());
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='blog'"), "8");
    EXPECT_FALSE(nextCommand("QV.db.update").is_null());

    Reply gone = call(kAdminKey, "DELETE", blog);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='blog'"), "4");
    EXPECT_FALSE(nextCommand("QV.db.delete").is_null());
}

// Another customer's database is not there for a key (404) and stays as
// it is; a contract the caller cannot see takes no database; a key without
// the write bit or the database right is refused (401).
TEST_P(RestDatabases, OnlyTheCallersOwnDatabasesAreReached)
{
    contract("adminweb", 1);
    contract("c400web", 5);
    Reply made = call(kAdminKey, "POST", "/databases",
        json{{"account", "adminweb"}, {"name", "mine"}, {"login", "mine"}, {"password", "pw 12345"}});
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string path = pathOf(made);

    struct Case {
        const char* method;
        std::string path;
        std::optional<json> body;
    } cases[] = {
        {"GET", path, std::nullopt},
        {"PATCH", path, json{{"comment", "taken over"}}},
        {"DELETE", path, std::nullopt},
        {"POST", path + "/sso", json::object()},
        {"GET", "/databases/not-an-id", std::nullopt},
    };
    for (const auto& c : cases) {
        Reply r = call(kC400Key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path << ": " << r.body;
    }
    EXPECT_EQ(text("SELECT DB_STATUS FROM DBS WHERE DB_NAME='mine'"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS WHERE DB_COMMENT='taken over'"), "0");

    Reply foreign = call(kC400Key, "POST", "/databases",
        json{{"account", "adminweb"}, {"name", "intruder"}, {"login", "intruder"}, {"password", "pw 12345"}});
    EXPECT_EQ(foreign.status, 404) << foreign.body;
    Reply readOnly = call(kReadOnlyKey, "POST", "/databases",
        json{{"account", "c400web"}, {"name", "ro"}, {"login", "ro"}, {"password", "pw 12345"}});
    EXPECT_EQ(readOnly.status, 401) << readOnly.body;
    // The provider's reseller holds no database right.
    EXPECT_EQ(call(kResellerKey, "GET", path).status, 401);
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "1");

    // A contract the caller may see but not hold databases on.
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_DBSERVERID, HC_DATABASES) VALUES "
         "(5, 'viewonly', 1, 1, -1)");
    exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
         "CP_NEG) SELECT 5, 2, 0, 1, HC_ID, 0 FROM HOSTINGCONTRACTS WHERE HC_NAME='viewonly'");
    Reply viewOnly = call(kC400Key, "POST", "/databases",
        json{{"account", "viewonly"}, {"name", "v"}, {"login", "v"}, {"password", "pw 12345"}});
    EXPECT_EQ(viewOnly.status, 401) << viewOnly.body;
    EXPECT_EQ(viewOnly.detail(), "Not authorised for this operation");
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "1");

    // The own contract works for the same key.
    Reply own = call(kC400Key, "POST", "/databases",
        json{{"account", "c400web"}, {"name", "own"}, {"login", "own"}, {"password", "pw 12345"}});
    EXPECT_EQ(own.status, 201) << own.body;
}

// A contract with no database left refuses with its reason; input the
// rules refuse is a 400 naming the field.
TEST_P(RestDatabases, CreationIsRefusedWithItsReason)
{
    contract("full", 1, 0);
    Reply full = call(kAdminKey, "POST", "/databases",
        json{{"account", "full"}, {"name", "x"}, {"login", "x"}, {"password", "pw 12345"}});
    EXPECT_EQ(full.status, 409) << full.body;
    EXPECT_EQ(full.detail(), "Creation of databases not permitted (No more databases available for this account)");
    contract("open", 1);
    Reply hostile = call(kAdminKey, "POST", "/databases",
        json{{"account", "open"}, {"name", "x`; DROP DATABASE y"}, {"login", "x"}, {"password", "pw 12345"}});
    EXPECT_EQ(hostile.status, 400) << hostile.body;
    EXPECT_NE(hostile.body.find("name"), std::string::npos) << hostile.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM DBS"), "0");
}

// Single sign-on: the address of the tool's sign-on script beside the
// administration URL, without its query and extra slashes, and a token;
// a service without an administration URL has none.
TEST_P(RestDatabases, SingleSignOnNamesTheToolsScript)
{
    contract("ssoweb", 1);
    Reply made = call(kAdminKey, "POST", "/databases",
        json{{"account", "ssoweb"}, {"name", "s"}, {"login", "s"}, {"password", "pw 12345"}, {"sso", true}});
    ASSERT_EQ(made.status, 201) << made.body;
    Reply sso = call(kAdminKey, "POST", pathOf(made) + "/sso", json::object());
    ASSERT_EQ(sso.status, 200) << sso.body;
    EXPECT_EQ(sso.doc["data"]["url"], "https://pma.example.net/tool/qv-sso.php");
    EXPECT_TRUE(sso.doc["data"]["token"].is_string());
    EXPECT_FALSE(sso.doc["data"]["token"].get<std::string>().empty());

    exec("UPDATE DBSERVERS SET DBS_ADMINLINK=NULL");
    Reply none = call(kAdminKey, "POST", pathOf(made) + "/sso", json::object());
    EXPECT_EQ(none.status, 503) << none.body;
    EXPECT_EQ(none.detail(), "No phpMyAdmin URL defined for database server.");
}

QV_SESSION_BACKENDS(RestDatabases);

} // namespace databases_test
