// Site-builder site rows on SQLite and on the private MariaDB server: the
// site builder's answers settle only the operation they answer (an answer
// to older work, or a second answer, changes nothing), a deleted site is
// announced to the contract's removal, and marking a contract's sites for
// deletion tells whether any are left; two saves of one host at the same
// time on two connections make one site and one conflict.

#include "CustomerFixture.h"

#include "common/Crypt.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/SiteBuilderSite.h"

#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/Transaction.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/UUID.h"

#include <atomic>
#include <set>
#include <thread>

namespace sitebuildersite_test {

namespace {

using json = nlohmann::json;
using Site = Objects::SiteBuilderSite;

class SiteBuilderSites : public PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
             "E_VENDORURL, E_FOUND) VALUES (5, 'b', 'sitebuilder', '1', 'b', '', '', '', '', 1)");
        exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (6, 5, 'shop', '')");
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_SITEBUILDER_CFGID) VALUES (11, 1, 'shop', "
             "6)");
    }

    // A site row in that state under that operation number.
    void row(int id, int status, int operation)
    {
        const std::string cfg = Crypt::encrypt(json{{"config", {{"domain", "s" + std::to_string(id)}}}}.dump());
        exec("INSERT INTO SBSITES (SBS_ID, SBS_DOMAIN, SBS_EXTENSIONCFGID, SBS_CONTRACTID, SBS_STATUS, SBS_OPID, "
             "SBS_SITECFG) VALUES (" + std::to_string(id) + ", 'www" + std::to_string(id) + ".shop.test', 6, 11, " +
             std::to_string(status) + ", " + std::to_string(operation) + ", '" + cfg + "')");
    }

    std::string column(int id, const std::string& name)
    {
        return text("SELECT " + name + " FROM SBSITES WHERE SBS_ID=" + std::to_string(id));
    }
};

TEST_P(SiteBuilderSites, AnAnswerSettlesOnlyTheOperationItAnswers)
{
    using Handler = void (*)(DB::Connection&, uint64_t, uint32_t, bool, const json&);
    struct Case {
        const char* what;
        int status, operation; // the row when the answer arrives
        Handler handler;
        uint32_t answers;      // the operation the answer was sent under
        bool ok;
        json answer;
        std::string statusAfter, messageAfter;
        bool storageKept;
    } cases[] = {
        {"update done", 18, 5, &Site::handleUpdatingResponse, 5, true,
         {{"success", true}, {"storage", {{"siteId", "s-1"}}}}, "0", "<null>", true},
        {"creation done", 6, 5, &Site::handleCreatingResponse, 5, true, {{"success", true}}, "0", "<null>", false},
        {"update refused", 18, 5, &Site::handleUpdatingResponse, 5, true,
         {{"success", false}, {"detail", "quota reached"}}, "17", "quota reached", false},
        {"program failed", 6, 5, &Site::handleCreatingResponse, 5, false, {{"detail", "exit 3"}}, "5",
         "Failed to execute extension. See log for details.", false},
        // A save came after the send: its update waits, unsent, for the
        // next pass; the answer to the older work does not settle it.
        {"answer to the work a save replaced", 16, 6, &Site::handleUpdatingResponse, 5, true,
         {{"success", true}, {"storage", {{"siteId", "old"}}}}, "16", "<null>", false},
        {"failure of the work a save replaced", 16, 6, &Site::handleUpdatingResponse, 5, true,
         {{"success", false}, {"detail", "x"}}, "16", "<null>", false},
        // The site was sent again meanwhile (forced): the newer send's
        // answer settles it, not this one.
        {"answer to an earlier send", 18, 9, &Site::handleUpdatingResponse, 8, true, {{"success", true}}, "18",
         "<null>", false},
        {"deletion refused", 34, 5, &Site::handleDeletingResponse, 5, true, {{"success", false}, {"detail", "busy"}},
         "33", "busy", false},
        {"deletion answer to older work", 32, 6, &Site::handleDeletingResponse, 5, true, {{"success", true}}, "32",
         "<null>", false},
    };
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        row(++id, c.status, c.operation);
        c.handler(*conn, static_cast<uint64_t>(id), c.answers, c.ok, c.answer);
        EXPECT_EQ(column(id, "SBS_STATUS"), c.statusAfter);
        EXPECT_EQ(column(id, "SBS_STATUSMSG"), c.messageAfter);
        const json cfg = json::parse(Crypt::decrypt(column(id, "SBS_SITECFG")));
        EXPECT_EQ(cfg.contains("storage"), c.storageKept) << cfg.dump();
        EXPECT_EQ(cfg["config"]["domain"], "s" + std::to_string(id));
        // The same answer a second time: the operation is settled.
        const std::string status = column(id, "SBS_STATUS"), message = column(id, "SBS_STATUSMSG");
        c.handler(*conn, static_cast<uint64_t>(id), c.answers, c.ok,
                  json{{"success", false}, {"detail", "second answer"}});
        EXPECT_EQ(column(id, "SBS_STATUS"), status);
        EXPECT_EQ(column(id, "SBS_STATUSMSG"), message);
    }
}

TEST_P(SiteBuilderSites, ADeletedSiteGoesAndIsAnnounced)
{
    std::vector<std::function<void()>> queued;
    EventLoop loop;
    msgBus.init(&loop, [&](std::function<void()> job) { queued.push_back(std::move(job)); });
    std::vector<json> deleted;
    const UUID subscriber = UUIDv4();
    auto handle = msgBus.connect(MessageBusTypes::SiteBuilderSiteDeleted, subscriber,
                                 [&](const json& payload, QvMessageBus::status&) { deleted.push_back(payload); });
    row(1, 34, 5);
    Site::handleDeletingResponse(*conn, 1, 5, true, {{"success", true}});
    EXPECT_EQ(number("SELECT COUNT(*) FROM SBSITES"), 0u);
    msgBus.eventAvailable();
    for (auto& job : queued)
        job();
    EXPECT_EQ(deleted, (std::vector<json>{{{"account", 11}, {"site", 1}}}));
    // An unreadable answer changes nothing and announces nothing.
    row(2, 34, 5);
    EXPECT_ANY_THROW(Site::handleDeletingResponse(*conn, 2, 5, true, {{"detail", "no success member"}}));
    EXPECT_EQ(column(2, "SBS_STATUS"), "34");
    msgBus.disconnect(MessageBusTypes::SiteBuilderSiteDeleted, subscriber, handle);
    msgBus.shutdown();
}

TEST_P(SiteBuilderSites, AContractsSitesAreMarkedForDeletionOnce)
{
    EXPECT_TRUE(Site::deleteByAccountId(*conn, 11));
    row(1, 4, 1);  // still being created
    row(2, 17, 1); // failed update
    row(3, 34, 4); // deletion under way
    EXPECT_FALSE(Site::deleteByAccountId(*conn, 11));
    EXPECT_EQ(column(1, "SBS_STATUS"), "32");
    EXPECT_EQ(column(2, "SBS_STATUS"), "32");
    // The marked ones got a new operation: an answer to their earlier work
    // is stale now. The one already being deleted is left alone.
    EXPECT_EQ(column(1, "SBS_OPID"), "2");
    EXPECT_EQ(column(3, "SBS_STATUS"), "34");
    EXPECT_EQ(column(3, "SBS_OPID"), "4");
    Site::handleCreatingResponse(*conn, 1, 1, true, {{"success", true}});
    EXPECT_EQ(column(1, "SBS_STATUS"), "32");
    EXPECT_EQ(Site::countByAccount(*conn, 11), 3u);
}

// A contract made as the REST request makes it, on a web server whose agent
// is connected, with its web space set up and one zone.
class SiteBuilderSaves : public CustomerTreeDb {
protected:
    void SetUp() override
    {
        CustomerTreeDb::SetUp();
        exec("DELETE FROM SERVERS");
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_LAC_FOUND, SRV_LAC_NETWORK) VALUES (1, "
             "'web1', 'web1.example.net', 1, '10.0.0.0/26')");
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, 1, 0)");
        Objects::Server::clearRegistry();
        Objects::Server::get(*conn, 1UL, "en")->connected(*conn, agentLink.conn, json::object());
        exec("INSERT INTO HOSTINGPLANS (HP_ID, HP_NAME, HP_CUSTOMERID, HP_WEBSPACE, HP_PHP, HP_MAILADDRS, "
             "HP_MAILBOXES, HP_LR_DELTYPE, HP_LR_DELVALUE, HP_SSL) VALUES (1, 'Basic', 1, 1000, 4, 10, 5, 1, 30, 0)");
        exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
             "E_VENDORURL, E_FOUND) VALUES (5, 'b', 'sitebuilder', '1', 'b', '', '', '', '', 1)");
        exec("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (6, 5, 'shop', '')");
        {
            DB::Transaction tx(*conn);
            Objects::Account a(*conn, admin,
                               json{{"name", "shop"}, {"webserver", "web1"}, {"mailserver", "web1"},
                                    {"dbserver", "web1"}, {"webspace", 10}, {"templateId", 1}},
                               1);
            a.save(*conn, admin);
            tx.commit();
            contract = a.getId();
        }
        const std::string id = std::to_string(contract);
        exec("UPDATE HOSTINGCONTRACTS SET HC_PATH='/var/www/shop', HC_GROUPNAME='shop', HC_SITEBUILDER_CFGID=6 "
             "WHERE HC_ID=" + id);
        exec("INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID) VALUES (40, 'shop.test', " + id + ")");
    }
    void TearDown() override
    {
        Objects::Server::disconnect(agentLink.conn);
        Objects::Server::clearRegistry();
        CustomerTreeDb::TearDown();
    }

    qvcptest::LiveConnection agentLink;
    uint64_t contract = 0;
};

TEST_P(SiteBuilderSaves, TwoSavesOfOneHostAtOnceMakeOneSite)
{
    // The second connection the other save runs on.
    std::unique_ptr<DB::Connection> other(backend->connect(*driver));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string host = "r" + std::to_string(round);
        exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST) VALUES (40, '" + host + "')");
        std::atomic<int> ready{0};
        auto save = [&](DB::Connection& db) -> std::string {
            try {
                Objects::Account account(db, static_cast<unsigned long>(contract), "en", false);
                TestCaller caller = admin;
                Site site(json{{"domain", host + ".shop.test"}}, account, "en");
                // Both begin together (SQLite's second BEGIN then waits for
                // the first COMMIT; MariaDB's second look-up runs at once).
                ++ready;
                while (ready.load() < 2)
                    std::this_thread::yield();
                DB::Transaction tx(db);
                site.save(db, account, caller);
                tx.commit();
                return "saved";
            } catch (const basic_Object::ObjectExistsException& e) {
                return e.what();
            } catch (const std::exception& e) {
                return std::string("failed: ") + e.what();
            }
        };
        std::string second;
        std::thread t([&] { second = save(*other); });
        const std::string first = save(*conn);
        t.join();
        std::multiset<std::string> got{first, second};
        EXPECT_EQ(got, (std::multiset<std::string>{"saved", "Domain already used for sitebuilder site"}));
        EXPECT_EQ(number("SELECT COUNT(*) FROM SBSITES WHERE SBS_DOMAIN='" + host + ".shop.test'"), 1u);
    }
    // The refused saves left no deploy account behind.
    EXPECT_EQ(number("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_INTERNAL=1"), 20u);
}

TEST(SiteBuilderStatus, TheFirstOutstandingBitNamesTheState)
{
    struct Case {
        uint8_t status;
        const char* text;
    } cases[] = {{0, "Ok"}, {2, "Ok"}, {8, "Ok"}, {1 | 16, "Error"}, {4 | 16, "Creating"}, {4 | 2 | 8, "Creating"},
                 {16 | 2, "Updating"}, {32, "Deleting"}, {32 | 1, "Error"}};
    for (const auto& c : cases)
        EXPECT_STREQ(Site::statusText(c.status), c.text) << int(c.status);
}

} // namespace

QV_ON_BOTH_BACKENDS(SiteBuilderSites);
QV_ON_BOTH_BACKENDS(SiteBuilderSaves);

} // namespace sitebuildersite_test
