// Site-builder sites of a web space over the REST API with API keys on
// SQLite and MariaDB, with a site-builder program run as the panel runs
// extension programs and the web server's agent on a live connection: a
// site's whole life from its creation, through its deploy FTP account's
// report, to its removal; reports of another server that change nothing;
// and the editor's address handed out only when it is a plain web address.

#include "RestFixture.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Extensions/ExtensionRun.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Web/SiteBuilderSite.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/Rest/BuilderSites.h"

#include "libtessel/Socket/EventLoop.h"

#include "SocketTestSupport.h"

#include <filesystem>
#include <fstream>

namespace buildersites_test {

using namespace resttest;

class RestBuilder : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_CUSTOMER_CONTRACTS,
                                        Rights::HOSTING_WEBSPACE, Rights::HOSTING_RESELLING, Rights::HOSTING_SITEBUILDER})
            grant(1, right);
        QvcpTask::init(server->loop);
        msgBus.init(&server->loop, [](std::function<void()> job) { job(); });
        // The site builder as its vendor ships it, in a directory of the
        // test's own: it keeps what it was asked next to itself.
        extDir = dir.path() + "/extensions";
        std::filesystem::create_directories(extDir + "/.pagesmith-state");
        std::filesystem::copy_file(std::string(QV_TEST_SOURCE_DIR) + "/extensions/pagesmith", extDir + "/pagesmith");
        std::filesystem::permissions(extDir + "/pagesmith", std::filesystem::perms::owner_all);
        Objects::Extension::setDirectory(extDir + "/");
        // The provider's configuration of it, as the extensions' resource
        // stores it after the program accepted it ("storage" is the
        // program's tenant).
        tenant("t-1", "https://editor.pagesmith.test/");
        exec("INSERT INTO EXTENSIONS (E_ID, E_NAME, E_TYPE, E_VERSION, E_COMMAND, E_DESCRIPTION, E_LOGO, E_LOGODARK, "
             "E_VENDORURL, E_FOUND, E_MULTICFG) VALUES (5, 'pagesmith', 'sitebuilder', '2.4.1', 'pagesmith', '', '', "
             "'', '', 1, 1)");
        configuration(6, "shop", "t-1", "https://editor.pagesmith.test/");

        queue = std::make_unique<QvServerJobQueue>(&server->loop, 1, 1, 2);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        router = std::make_unique<HttpRouter>(nullptr);
        RestApi1::addRoutes(*router, *qvcpRouter, queue.get(), &server->loop);

        // A contract on the panel's host whose web server has an address,
        // with the site builder's configuration, and its zone with "www".
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME, SRV_CUSTOMERID) VALUES (2, 'web2', 'web2', 1)");
        Objects::Server::clearRegistry();
        ASSERT_EQ(call(kAdminKey, "POST", "/accounts",
                       json{{"name", "site"}, {"sitebuilder", {{"software", "shop"}, {"sites", -1}}}})
                      .status,
                  201);
        contract = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='site'");
        ASSERT_EQ(text("SELECT HC_SITEBUILDER_CFGID FROM HOSTINGCONTRACTS WHERE HC_ID=" + contract), "6");
        // Its web space is set up (the agent's report of its system user).
        exec("UPDATE HOSTINGCONTRACTS SET HC_SERVERID=1, HC_WEBSPACE=100, HC_PATH='/var/www/site', "
             "HC_GROUPNAME='site' WHERE HC_ID=" + contract);
        exec("UPDATE SERVERS SET SRV_HOSTNAME='web1.panel.test' WHERE SRV_ID=1");
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED) VALUES (1, 1, 'apache', 1, 1)");
        exec("INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS) VALUES (1, 1, 4, '192.0.2.1')");
        exec("INSERT INTO IPGROUPS (IG_ID, IG_NAME, IG_TYPE, IG_SERVERID, IG_CUSTOMERID) VALUES (1, 'shared', 0, 1, 1)");
        exec("INSERT INTO IPGROUPADDRS (IGA_GROUPID, IGA_IPID) VALUES (1, 1)");
        for (int permission : {0, 3, 5, 16})
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (1, 2, " + std::to_string(permission) + ", 1, " + contract + ", 0)");
        connectAgent();
        ASSERT_EQ(call(kAdminKey, "POST", "/domains", json{{"account", "site"}, {"domain", "site.test"}}).status, 201);
        host("www");
    }
    void TearDown() override
    {
        // The site builder's runs end on the loop before it goes.
        EXPECT_TRUE(until([] { return Objects::ExtensionProcess::running() == 0; }));
        Objects::ExtensionProcess::endAll();
        queue.reset();
        msgBus.shutdown();
        Objects::Extension::setDirectory("");
        RestAgentApi::TearDown();
    }

    void host(const std::string& name)
    {
        Reply made = call(kAdminKey, "POST", "/domains/site.test", json{{"host", name}});
        ASSERT_EQ(made.status, 201) << made.body;
    }

    void tenant(const std::string& id, const std::string& apiUrl)
    {
        json state{{"tenants", json::object()}, {"log", json::array()}};
        const std::string file = extDir + "/.pagesmith-state/state.json";
        if (std::filesystem::exists(file))
            state = json::parse(testsupport::readFile(file));
        state["tenants"][id] = {{"global", {{"apiUrl", apiUrl}}}, {"sites", json::object()}};
        std::ofstream(file) << state.dump();
    }

    void configuration(int id, const std::string& name, const std::string& tenantId, const std::string& apiUrl)
    {
        const std::string doc =
            Crypt::encrypt(json{{"global", {{"apiUrl", apiUrl}}}, {"storage", {{"tenantId", tenantId}}}}.dump());
        auto s = conn->prepare("INSERT INTO EXTENSIONCONFIGS (EC_ID, EC_EXTENSIONID, EC_NAME, EC_CONFIG) VALUES (:1, 5, "
                               ":2, :3)");
        uint32_t key = static_cast<uint32_t>(id);
        s->bindUInt32(&key);
        s->bindString(name.c_str());
        s->bindString(doc.c_str());
        s->execute();
    }

    // What the site builder was asked so far, in order.
    json asked()
    {
        return json::parse(testsupport::readFile(extDir + "/.pagesmith-state/state.json"))["log"];
    }

    std::string site(const std::string& column, const std::string& domain = "www.site.test")
    {
        return text("SELECT " + column + " FROM SBSITES WHERE SBS_DOMAIN='" + domain + "'");
    }

    bool statusBecomes(const std::string& status, const std::string& domain = "www.site.test")
    {
        return until([&] { return site("SBS_STATUS", domain) == status; });
    }

    // Runs the panel's loop (the bus, the programs' ends) until cond holds.
    template <typename F>
    bool until(F&& cond)
    {
        return qvtest::runUntil(server->loop, std::forward<F>(cond), 30.0);
    }

    // The stored site configuration, decrypted.
    json siteConfig(const std::string& domain = "www.site.test")
    {
        return json::parse(Crypt::decrypt(site("SBS_SITECFG", domain)));
    }

    // What the panel logged, for a failure's message.
    std::string logged()
    {
        std::string out;
        for (const auto& [level, line] : log->got)
            if (level <= Log::INFO)
                out += line.substr(0, 300) + "\n";
        return out;
    }

    std::unique_ptr<testsupport::CaptureChannel> log = std::make_unique<testsupport::CaptureChannel>(Log::INFO);
    std::string extDir;
    std::string contract;
    std::unique_ptr<QvServerJobQueue> queue;
};

TEST_P(RestBuilder, ASiteLivesFromItsCreationToItsRemoval)
{
    const std::string sites = "/accounts/site/buildersites";
    Reply made = call(kAdminKey, "POST", sites, json{{"domain", "www.site.test"}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.doc, (json{{"success", true}}));
    EXPECT_EQ(made.headers["location"], "/quintovale/api/v1/accounts/site/buildersites/www.site.test");
    const std::string id = site("SBS_ID");
    // The host serves the site from now on.
    EXPECT_EQ(text("SELECT SD_WEBCONFIG FROM SUBDOMAINS WHERE SD_HOST='www'"), "7")
        << get(kAdminKey, "/domains/site.test/www").body;
    EXPECT_EQ(text("SELECT SD_WEBAPPID FROM SUBDOMAINS WHERE SD_HOST='www'"), id);

    // Its deploy account went to the agent; creation waits for its report.
    const json add = nextCommand("QV.ftp.add");
    ASSERT_TRUE(add.is_object());
    const std::string login = add.value("name", add.value("login", ""));
    ASSERT_EQ(login, text("SELECT AC_LOGIN FROM ACCOUNTS WHERE AC_ID=" + site("SBS_FTPACCOUNTID")));
    EXPECT_EQ(text("SELECT AC_INTERNAL FROM ACCOUNTS WHERE AC_LOGIN='" + login + "'"), "1");
    const json cfg = siteConfig();
    EXPECT_EQ(cfg["config"]["deployType"], "external");
    EXPECT_EQ(cfg["config"]["domain"], "www.site.test");
    EXPECT_EQ(cfg["config"]["ftpaccount"]["login"], login);
    EXPECT_EQ(cfg["config"]["ftpaccount"]["host"], "web1.panel.test");
    EXPECT_EQ(cfg["config"]["ftpaccount"]["baseDir"], "/");
    EXPECT_EQ(cfg["config"]["ftpaccount"]["password"].get<std::string>().size(), 32u);
    EXPECT_EQ(site("SBS_PATH").substr(0, 13), "apps/builder/");
    // The agent makes a system name of it: lower case only.
    EXPECT_EQ(login.substr(login.size() - 11), "sb-" + site("SBS_PATH").substr(13));
    EXPECT_EQ(login.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos) << login;
    // The password is stored only inside the encrypted configuration.
    EXPECT_EQ(site("SBS_SITECFG").find(cfg["config"]["ftpaccount"]["password"].get<std::string>()),
              std::string::npos);
    EXPECT_EQ(site("SBS_STATUS"), "6"); // creating, sent
    Reply creating = get(kAdminKey, sites + "/www.site.test");
    ASSERT_EQ(creating.status, 200) << creating.body;
    EXPECT_EQ(creating.doc["data"], (json{{"domain", "www.site.test"}, {"status", "Creating"}}));
    EXPECT_EQ(get(kAdminKey, sites + "/www.site.test/open").status, 409);

    // Another server's agent reports the login: nothing moves.
    Objects::FtpAccount::accountStatus(*conn, 2, "QV.ftp.add.status", {{"name", login}, {"status", true}});
    EXPECT_EQ(site("SBS_STATUS"), "6");
    EXPECT_TRUE(asked().empty());
    // Its own agent does: the site builder makes the site.
    Objects::FtpAccount::accountStatus(*conn, 1, "QV.ftp.add.status", {{"name", login}, {"status", true}});
    ASSERT_TRUE(statusBecomes("0")) << site("SBS_STATUS") << " " << site("SBS_STATUSMSG") << "\n" << logged();
    json log = asked();
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["command"], "addObjectConfig");
    EXPECT_EQ(log[0]["request"]["object"]["config"]["ftpaccount"]["login"], login);
    const json stored = siteConfig()["storage"];
    ASSERT_TRUE(stored.contains("siteId")) << siteConfig().dump();

    // The editor's address, for an Ok site.
    Reply open = get(kAdminKey, sites + "/www.site.test/open");
    ASSERT_EQ(open.status, 200) << open.body;
    const std::string url = open.doc["data"]["url"];
    EXPECT_EQ(url.rfind("https://editor.pagesmith.test/editor/" + stored["siteId"].get<std::string>() + "?token=", 0),
              0u)
        << url;

    // A change is sent as an update.
    Reply list = get(kAdminKey, sites);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.doc["data"], (json{{{"domain", "www.site.test"}, {"status", "Ok"}}}));
    Reply changed = call(kAdminKey, "PATCH", sites + "/www.site.test", json{{"domain", "www.site.test"}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    ASSERT_TRUE(statusBecomes("0"));
    EXPECT_EQ(asked().back()["command"], "updateObjectConfig");

    // Removal: the host goes dark at once; the site builder deletes the
    // site, then the deploy account goes, and with it the row.
    Reply gone = call(kAdminKey, "DELETE", sites + "/www.site.test");
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(text("SELECT SD_WEBCONFIG FROM SUBDOMAINS WHERE SD_HOST='www'"), "0");
    ASSERT_TRUE(until([&] { return asked().back()["command"] == "deleteObjectConfig"; }));
    const json del = nextCommand("QV.ftp.del");
    ASSERT_TRUE(del.is_object());
    EXPECT_EQ(site("SBS_STATUS"), "34"); // deleting, sent: waiting for the account
    // The other server's report of the removal changes nothing either.
    Objects::FtpAccount::accountDeleteStatus(*conn, 2, {{"name", login}, {"status", true}});
    EXPECT_EQ(site("SBS_ID"), id);
    Objects::FtpAccount::accountDeleteStatus(*conn, 1, {{"name", login}, {"status", true}});
    ASSERT_TRUE(until([&] { return text("SELECT COUNT(*) FROM SBSITES") == "0"; }));
    EXPECT_EQ(get(kAdminKey, sites + "/www.site.test").status, 404);
}

TEST_P(RestBuilder, RefusalsOfTheResource)
{
    const std::string sites = "/accounts/site/buildersites";
    // A host the contract does not have, a name that is no host, a key the
    // site has not.
    Reply foreign = call(kAdminKey, "POST", sites, json{{"domain", "www.other.test"}});
    EXPECT_EQ(foreign.status, 404) << foreign.body << logged();
    Reply bad = call(kAdminKey, "POST", sites, json{{"domain", "x"}});
    EXPECT_EQ(bad.status, 400) << bad.body;
    Reply extra = call(kAdminKey, "POST", sites, json{{"domain", "www.site.test"}, {"path", "/etc"}});
    EXPECT_EQ(extra.status, 400) << extra.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM SBSITES"), "0");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_INTERNAL=1"), "0");
    // The second site of a host.
    ASSERT_EQ(call(kAdminKey, "POST", sites, json{{"domain", "www.site.test"}}).status, 200);
    Reply twice = call(kAdminKey, "POST", sites, json{{"domain", "www.site.test"}});
    EXPECT_EQ(twice.status, 409) << twice.body;
    // A contract without the site builder's configuration.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SITEBUILDER_CFGID=NULL WHERE HC_ID=" + contract);
    host("shop");
    Reply none = call(kAdminKey, "POST", sites, json{{"domain", "shop.site.test"}});
    EXPECT_EQ(none.status, 503) << none.body;
    // A customer without the right on the contract.
    EXPECT_EQ(get(kC400Key, sites).status / 100, 4);
}

// The plan's number of sites holds for the contract's customer.
TEST_P(RestBuilder, TheCustomerMakesSitesUpToItsPlansLimit)
{
    host("shop");
    exec("UPDATE HOSTINGCONTRACTS SET HC_CUSTOMERID=3, HC_OWNERID=2, HC_SITEBUILDER_LIMIT=1 WHERE HC_ID=" + contract);
    for (int permission : {0, 3, 5, 16})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
             "CP_OBJECTID, CP_NEG) VALUES (3, 2, " + std::to_string(permission) + ", 1, " + contract + ", 0)");
    for (Permissions::Pair right : {Rights::HOSTING_CONTRACT, Rights::HOSTING_WEBSPACE, Rights::HOSTING_SITEBUILDER})
        grant(3, right);
    const std::string sites = "/accounts/site/buildersites";
    Reply first = call(kC200Key, "POST", sites, json{{"domain", "www.site.test"}});
    ASSERT_EQ(first.status, 200) << first.body << logged();
    Reply second = call(kC200Key, "POST", sites, json{{"domain", "shop.site.test"}});
    EXPECT_EQ(second.status, 400) << second.body;
    EXPECT_EQ(second.doc["detail"], (json{{"domain", "Limit exceeded (available: 0)"}})) << second.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM SBSITES"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM ACCOUNTS WHERE AC_INTERNAL=1"), "1");
    EXPECT_EQ(text("SELECT COALESCE(SD_WEBCONFIG, 0) FROM SUBDOMAINS WHERE SD_HOST='shop'"), "0");
    // Unlimited as the contract stores it.
    exec("UPDATE HOSTINGCONTRACTS SET HC_SITEBUILDER_LIMIT=100000000 WHERE HC_ID=" + contract);
    EXPECT_EQ(call(kC200Key, "POST", sites, json{{"domain", "shop.site.test"}}).status, 200);
}

// A site builder whose address is no plain web address: the person gets
// an error, not the address.
TEST_P(RestBuilder, AnEditorAddressOfAnotherSchemeIsNotHandedOut)
{
    tenant("t-2", "javascript:alert(1)//");
    configuration(7, "odd", "t-2", "javascript:alert(1)//");
    exec("UPDATE HOSTINGCONTRACTS SET HC_SITEBUILDER_CFGID=7 WHERE HC_ID=" + contract);
    ASSERT_EQ(call(kAdminKey, "POST", "/accounts/site/buildersites", json{{"domain", "www.site.test"}}).status, 200);
    // The site is made (the deploy account known to exist).
    exec("UPDATE SBSITES SET SBS_STATUS=12");
    Objects::SiteBuilderSite::checkPendingOperations(*queue, server->loop, *conn, 0, 0, 0, false);
    ASSERT_TRUE(statusBecomes("0")) << site("SBS_STATUS") << " " << site("SBS_STATUSMSG") << "\n" << logged();
    Reply open = get(kAdminKey, "/accounts/site/buildersites/www.site.test/open");
    EXPECT_EQ(open.status, 500) << open.body;
    EXPECT_EQ(open.body.find("javascript"), std::string::npos) << open.body;
}

TEST(BuilderUrl, OnlyPlainWebAddressesPass)
{
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://editor.example/site/1?token=a", true},
        {"HTTP://editor.example:8080/", true},
        {"https://editor.example", true},
        {"javascript:alert(1)", false},
        {"data:text/html,<script>", false},
        {"ftp://editor.example/", false},
        {"//editor.example/", false},
        {"https://user:secret@editor.example/", false},
        {"https://@editor.example/", false},
        {"https:///path", false},
        {"https://editor.example/a b", false},
        {"https://editor.example/\n", false},
        {"https://editor.example/\"onclick", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RestApi1::builderUrlAllowed(c.url), c.allowed) << c.url;
    EXPECT_FALSE(RestApi1::builderUrlAllowed("https://e.example/" + std::string(3000, 'a')));
}

QV_ON_BOTH_BACKENDS(RestBuilder);

} // namespace buildersites_test
