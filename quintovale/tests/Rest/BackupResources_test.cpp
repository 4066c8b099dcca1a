// The backup schedules and the backup storages of a server over real HTTP
// with API keys on SQLite and MariaDB, the server's agent on a live
// connection: schedules shared by the panel, a page of schedules that
// holds whole schedules, storages whose secrets are input only, reached
// only below the server they belong to and by a caller who manages it.

#include "RestFixture.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include <string>
#include <vector>

namespace backupresources_test {

using namespace resttest;

class BackupResources : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        grant(1, Rights::PANEL_ADMIN);
        grant(1, Rights::SERVER_SERVERS);
        // C200 may manage servers, but holds no right on server 1.
        grant(3, Rights::SERVER_SERVERS);
        grant(3, Rights::PANEL_ADMIN);
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (9, 'web9', 'web9', 1)");
    }

    // Creates it; its encrypted id from the Location.
    std::string created(const Reply& r)
    {
        EXPECT_EQ(r.status, 201) << r.body;
        const std::string location = r.headers.count("location") ? r.headers.at("location") : "";
        return location.substr(location.rfind('/') + 1);
    }

    static json schedule(const std::string& name, const json& intervals, const json& coverage = {"web"})
    {
        return {{"name", name}, {"intervals", intervals}, {"coverage", coverage}};
    }

    static std::vector<std::string> names(const Reply& r)
    {
        std::vector<std::string> out;
        for (const auto& row : r.doc["data"])
            out.push_back(row.value("name", ""));
        return out;
    }
};

TEST_P(BackupResources, SchedulesAreCreatedListedChangedAndDeleted)
{
    const json times = json::array({{{"day", "sunday"}, {"time", "23:59"}},
                                    {{"day", "daily"}, {"time", "2:30"}},
                                    {{"day", "monday"}, {"time", "01:00"}}});
    Reply made = call(kAdminKey, "POST", "/backup/schedules", schedule("nightly", times, {"web", "db"}));
    EXPECT_EQ(made.doc, (json{{"success", true}})) << made.body;
    const std::string id = created(made);
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id, text("SELECT BP_ID FROM BACKUPPLANS WHERE BP_NAME='nightly'"));

    Reply one = get(kAdminKey, "/backup/schedules/" + id);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["id"], id);
    EXPECT_EQ(one.doc["data"]["coverage"], (json{"web", "db"}));
    EXPECT_EQ(one.doc["data"]["intervals"].size(), 3u) << one.body;
    EXPECT_EQ(one.doc["data"]["accounts"], 0);

    created(call(kAdminKey, "POST", "/backup/schedules", schedule("nightly", json::array())));
    created(call(kAdminKey, "POST", "/backup/schedules",
                 schedule("archive", json::array({{{"day", "friday"}, {"time", "04:00"}}}), {"mail"})));

    // One element per schedule with all of its times in week order; two of
    // the same name stay two.
    Reply all = get(kAdminKey, "/backup/schedules");
    ASSERT_EQ(all.status, 200) << all.body;
    EXPECT_EQ(all.doc["count"], 3);
    EXPECT_EQ(names(all), (std::vector<std::string>{"archive", "nightly", "nightly"}));
    const json& first = all.doc["data"][1]["intervals"].empty() ? all.doc["data"][2] : all.doc["data"][1];
    ASSERT_EQ(first["intervals"].size(), 3u) << all.body;
    EXPECT_EQ(first["intervals"][0], (json{{"day", "daily"}, {"time", "02:30"}}));
    EXPECT_EQ(first["intervals"][1]["day"], "monday");
    EXPECT_EQ(first["intervals"][2]["day"], "sunday");

    Reply desc = get(kAdminKey, "/backup/schedules" + q({{"sort", "name,desc"}}));
    ASSERT_EQ(desc.status, 200) << desc.body;
    EXPECT_EQ(names(desc), (std::vector<std::string>{"nightly", "nightly", "archive"}));
    Reply found = get(kAdminKey, "/backup/schedules" + q({{"search", "arch"}}));
    EXPECT_EQ(names(found), (std::vector<std::string>{"archive"}));
    EXPECT_EQ(get(kAdminKey, "/backup/schedules" + q({{"sort", "coverage"}})).status, 400);

    // A page holds whole schedules: the one with three times is not cut,
    // and the pages add up to the count.
    std::vector<size_t> perPage;
    for (int page = 1; page <= 3; ++page) {
        Reply r = get(kAdminKey, "/backup/schedules" + q({{"count", "1"}, {"page", std::to_string(page)}}));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.doc["count"], 3);
        ASSERT_EQ(r.doc["data"].size(), 1u) << r.body;
        perPage.push_back(r.doc["data"][0]["intervals"].size());
    }
    std::sort(perPage.begin(), perPage.end());
    EXPECT_EQ(perPage, (std::vector<size_t>{0, 1, 3}));

    // An empty change is refused before anything is looked up; a real one
    // is stored.
    Reply empty = call(kAdminKey, "PATCH", "/backup/schedules/" + id, json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");
    EXPECT_EQ(call(kAdminKey, "PATCH", "/backup/schedules/unknownid", json::object()).status, 400);
    // (The schedule object wants the coverage with every change.)
    Reply renamed =
        call(kAdminKey, "PATCH", "/backup/schedules/" + id, json{{"name", "weekly"}, {"coverage", {"web", "db"}}});
    EXPECT_EQ(renamed.status, 204) << renamed.body;
    EXPECT_EQ(get(kAdminKey, "/backup/schedules/" + id).doc["data"]["name"], "weekly");
    EXPECT_EQ(call(kAdminKey, "PATCH", "/backup/schedules/" + id, json{{"coverage", {"tape"}}}).status, 400);
    EXPECT_EQ(get(kAdminKey, "/backup/schedules/" + id).doc["data"]["coverage"], (json{"web", "db"}));

    // Schedules belong to the panel: another customer with the right sees
    // the same one; without the right, or with a read-only key, nothing.
    // (Each caller names it by its own id.)
    Reply theirs = get(kC200Key, "/backup/schedules" + q({{"search", "weekly"}}));
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    ASSERT_EQ(theirs.doc["count"], 1) << theirs.body;
    EXPECT_NE(theirs.doc["data"][0]["id"], id);
    EXPECT_EQ(get(kC200Key, "/backup/schedules/" + theirs.doc["data"][0]["id"].get<std::string>()).status, 200);
    EXPECT_EQ(get(kC400Key, "/backup/schedules").status, 401);
    EXPECT_EQ(call(kReadOnlyKey, "POST", "/backup/schedules", schedule("x", json::array())).status, 401);
    EXPECT_EQ(call(kReadOnlyKey, "DELETE", "/backup/schedules/" + id).status, 401);

    Reply gone = call(kAdminKey, "DELETE", "/backup/schedules/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(get(kAdminKey, "/backup/schedules/" + id).status, 404);
}

TEST_P(BackupResources, AStoragesSecretsAreInputOnly)
{
    connectAgent();
    const std::string repoPassword = "repo \"pass\"\nsecond line 'x'";
    const std::string sshPassword = "ssh \"secret\"\n$(touch /tmp/x)";
    Reply made = call(kAdminKey, "POST", "/servers/localhost/backup/storage",
                      json{{"type", "borg"},
                       {"description", "offsite"},
                       {"host", "backup.example.net"},
                       {"port", 2222},
                       {"path", "/srv/repo"},
                       {"password", repoPassword},
                       {"auth", json{{"user", "bk"}, {"password", sshPassword}}}});
    EXPECT_EQ(made.doc, (json{{"success", true}})) << made.body;
    const std::string id = created(made);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(made.headers["location"].rfind("/quintovale/api/v1/servers/localhost/backup/storage/", 0), 0u)
        << made.headers["location"];
    // The daemon gets them to initialise the storage, as they were given.
    json init = nextCommand("backup.init");
    ASSERT_TRUE(init.is_object());
    EXPECT_EQ(init["storage"]["password"], repoPassword);
    EXPECT_EQ(init["storage"]["auth"]["password"], sshPassword);

    const std::string storedAuth = text("SELECT BST_AUTH_DATA FROM BACKUPSTORAGE");
    Reply one = get(kAdminKey, "/servers/localhost/backup/storage/" + id);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"]["id"], id);
    EXPECT_EQ(one.doc["data"]["auth"]["method"], "password");
    EXPECT_EQ(one.doc["data"]["auth"]["user"], "bk");
    EXPECT_FALSE(one.doc["data"].contains("password")) << one.body;
    EXPECT_FALSE(one.doc["data"]["auth"].contains("password")) << one.body;
    EXPECT_FALSE(one.doc["data"]["auth"].contains("key")) << one.body;
    for (const std::string& secret : {repoPassword, sshPassword, storedAuth, std::string("second line")})
        EXPECT_EQ(one.body.find(secret), std::string::npos) << one.body;

    // Another description keeps the credentials as stored.
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/localhost/backup/storage/" + id, json{{"description", "moved"}}).status,
              204);
    EXPECT_EQ(text("SELECT BST_AUTH_DATA FROM BACKUPSTORAGE"), storedAuth);
    EXPECT_EQ(text("SELECT BST_DESCRIPTION FROM BACKUPSTORAGE"), "moved");

    // The body is looked at first, even for a server nobody has.
    Reply empty = call(kAdminKey, "PATCH", "/servers/nosuchhost/backup/storage/" + id, json::object());
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(empty.detail(), "At least one value needs to be modified");

    // A caller who may not manage the server finds nothing, not even a
    // storage that exists; a read-only key makes none.
    for (const auto& [method, body] : {std::pair<const char*, json>{"GET", nullptr},
                                       std::pair<const char*, json>{"PATCH", json{{"description", "x"}}},
                                       std::pair<const char*, json>{"DELETE", nullptr}}) {
        SCOPED_TRACE(method);
        Reply r = call(kC200Key, method, "/servers/localhost/backup/storage/" + id,
                       body.is_null() ? std::nullopt : std::optional<json>(body));
        EXPECT_EQ(r.status, 404) << r.body;
        // As a server that is not there.
        EXPECT_EQ(r.detail(), "The requested resource couldn't be found.");
    }
    EXPECT_EQ(call(kC200Key, "POST", "/servers/localhost/backup/storage", json{{"type", "tar"}, {"path", "/x"}}).status,
              404);
    EXPECT_EQ(call(kReadOnlyKey, "POST", "/servers/localhost/backup/storage", json{{"type", "tar"}, {"path", "/x"}}).status,
              401);
    // Below another server the storage is not found either: a change there
    // would move it to that server.
    EXPECT_EQ(get(kAdminKey, "/servers/web9/backup/storage/" + id).status, 404);
    EXPECT_EQ(call(kAdminKey, "PATCH", "/servers/web9/backup/storage/" + id, json{{"description", "x"}}).status, 404);
    EXPECT_EQ(text("SELECT BST_SERVERID FROM BACKUPSTORAGE"), "1");

    Reply gone = call(kAdminKey, "DELETE", "/servers/localhost/backup/storage/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.doc, (json{{"success", true}}));
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "0");
}

// A storage goes with its backups and leaves its server without a default:
// the first DELETE of one that backups or a server name answers what goes
// along and removes nothing; the confirmed one removes it. One that nothing
// names goes at once.
TEST_P(BackupResources, AStorageInUseGoesOnlyOnceConfirmed)
{
    connectAgent();
    const std::string id = created(call(kAdminKey, "POST", "/servers/localhost/backup/storage",
                                        json{{"type", "tar"}, {"description", "disk"}, {"path", "/srv/bk"}}));
    ASSERT_FALSE(id.empty());
    const std::string row = text("SELECT BST_ID FROM BACKUPSTORAGE");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID) VALUES (1, 'site1', 1)");
    const std::string contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='site1'");
    for (const char* name : {"site1", "site1"})
        exec("INSERT INTO BACKUPJOBS (BJ_CONTRACTID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_STORAGEID, BJ_STATUS) "
             "VALUES (" + contract + ", 1, " + contract + ", '" + name + "', " + row + ", 6)");
    exec("INSERT INTO BACKUPSVC (BS_SERVERID, BS_MANAGED, BS_STORAGEID) VALUES (1, 1, " + row + ")");
    const std::string path = "/servers/localhost/backup/storage/" + id;

    for (const char* query : {"", "?confirm=false"}) {
        SCOPED_TRACE(query);
        Reply asked = call(kAdminKey, "DELETE", path + query);
        EXPECT_EQ(asked.status, 409) << asked.body;
        EXPECT_EQ(asked.doc.value("resolve", ""), "confirm") << asked.body;
        EXPECT_EQ(asked.doc["data"], (json{{"backups", {"site1"}}, {"servers", {"localhost"}}})) << asked.body;
        EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "1");
        EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPJOBS WHERE BJ_DELETE=0"), "2");
    }

    Reply gone = call(kAdminKey, "DELETE", path + "?confirm=true");
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM BACKUPSTORAGE"), "0");
    EXPECT_EQ(text("SELECT COALESCE(BS_STORAGEID, 0) FROM BACKUPSVC"), "0");
}

QV_SESSION_BACKENDS(BackupResources);

} // namespace backupresources_test
