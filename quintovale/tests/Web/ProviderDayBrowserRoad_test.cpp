// A hosting provider's day in Chromium alone, against the real programs:
// the service as root with the panel host's own agent and its Lua scripts
// writing under a private root, Debian's Apache with PHP-FPM, Postfix and
// Dovecot there, and the suite's MariaDB laid out as the host's database
// server. The provider hands those services to the panel through REST; the
// browser script then does the day in phases, and between them this test
// checks the host with the services' own clients: curl against Apache,
// imaplib against Dovecot, mysql against MariaDB.

#include "Web/BrowserRoad.h"
#include "HostFtpDbRoad.h"
#include "MailRoadFixture.h"

#include "MailClients.h"

#include <unistd.h>

namespace providerdaybrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class ProviderDayBrowserRoad : public browserroad::BrowserRoad<MailServicesOn<HostFtpDbRoad>> {
protected:
    static inline const std::string kAdminPassword = "Provider!Day42";

    void SetUp() override
    {
        HostFtpDbRoad::SetUp();
        stem = "qvp" + std::to_string(::getpid() % 100000) + "n";
        dropDatabasesOf(stem);
    }

    void TearDown() override
    {
        HostFtpDbRoad::TearDown();
        dropDatabasesOf(stem);
    }

    // The host's web, mail and database servers handed to the panel, as a
    // provider sets up a new installation; Dovecot runs on what the
    // scripts wrote.
    void servicesOfTheHost()
    {
        extraConfig += "resource_path = " QV_RES_DIR "\n";
        stockWebServer();
        startMailDaemons();
        ASSERT_NO_FATAL_FAILURE(databaseServerOfTheHost());
        startPanel();
        ASSERT_NO_FATAL_FAILURE(webServerOfThePanelHost());
        ASSERT_NO_FATAL_FAILURE(manageMailServices(json::object()));
        ASSERT_NO_FATAL_FAILURE(manageHostsDatabaseServer());
        svc.startDovecot();
        ASSERT_NO_FATAL_FAILURE(setPassword(kAdminPassword));
    }

    // Whether the host's Apache serves the domain (a web space without a
    // page of its own answers 403, or 200 where it has one).
    bool served(const std::string& domain)
    {
        return RealService::eventually([&] {
            const std::string code = fetch(domain).first;
            return code == "200" || code == "403";
        });
    }

    // Dovecot's answer to a login: "FOUND <n>" or "LOGIN FAILED …". A
    // refusal expected on purpose comes from an address of its own, as
    // Dovecot delays the next login from a refused one.
    std::string imap(const std::string& user, const std::string& password, const std::string& source = "")
    {
        return mailclients::imapCount(svc.imapPort(), user, password, "none", source);
    }

    std::string contractValue(const std::string& customer, const std::string& contract, const std::string& member)
    {
        json got = api("GET", "/customers/" + customer + "/accounts/" + contract);
        return got["body"]["data"].contains(member) ? got["body"]["data"][member].dump() : got.dump();
    }

    // Contracts, and so the databases and logins the panel names after
    // them, begin with the stem.
    std::string stem;
};

TEST_F(ProviderDayBrowserRoad, TheProvidersDayIsDoneInTheBrowserAndServedByTheHost)
{
    if (const std::string why = browserroad::missing(
            {"/usr/bin/mysql", "/usr/bin/curl", "/usr/sbin/postfix", "/usr/sbin/dovecot"});
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(servicesOfTheHost());

    const std::string contract = uniqueName(stem.substr(0, 3));
    const std::string resold = uniqueName(stem.substr(0, 3));
    const std::string resellerContract = uniqueName(stem.substr(0, 3));
    for (const std::string& name : {contract, resold, resellerContract})
        removeAfter(name);
    const std::string domain = contract + ".test", resoldDomain = resold + ".test";
    const std::string tag = std::to_string(::getpid() % 100000);
    const json customer{{"id", "P" + tag}, {"firstName", "Paula"}, {"lastName", "Kundin"},
                        {"login", uniqueName("pk")}, {"password", "Paula!Kundin42"}, {"contract", contract},
                        {"domain", domain}, {"mailPassword", "Info!Mail4242"},
                        {"dbPassword", "Db!Paula4242"}};
    const json reseller{{"id", "R" + tag}, {"firstName", "Rita"}, {"lastName", "Reseller"},
                        {"login", uniqueName("pr")}, {"password", "Rita!Resells42"}, {"contract", resellerContract},
                        {"plan", "Resale " + tag}};
    const json sub{{"id", "S" + tag}, {"firstName", "Sven"}, {"lastName", "Endkunde"},
                   {"login", uniqueName("ps")}, {"password", "Sven!Kunde42"}, {"contract", resold},
                   {"domain", resoldDomain}, {"mailPassword", "Box!Mail4242"},
                   {"newPassword", "Box!Changed4242"}};
    const std::string out = std::string(QV_ARTIFACT_DIR) + "/provider-day-road";
    const std::string result = tmp / "road-result.json";
    const json settings{{"base", panelBase()},    {"login", "admin"},   {"password", kAdminPassword},
                        {"customer", customer},   {"reseller", reseller}, {"resold", sub},
                        {"result", result},       {"out", out},          {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const auto browser = script("provider_day_road.py", settings);
    const auto done = [&] { return json::parse(testsupport::readFile(result), nullptr, false); };

    // 1. A customer and its one contract with web space, mail and a
    //    database: Apache serves its domain, Dovecot lets its mailbox in,
    //    MariaDB its database's login.
    auto road = browser("contract");
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    const std::string number = customer["id"];
    // The limits as they were typed, digit by digit, into the one form.
    for (const auto& [member, value] : {std::pair{"webspace", "100"}, {"mailaddrs", "10"}, {"mailquota", "500"}})
        EXPECT_EQ(contractValue(number, contract, member), value) << member;
    ASSERT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
    EXPECT_TRUE(served(domain)) << fetch(domain).first << "\n" << log();
    const std::string info = "info@" + domain;
    std::string said;
    EXPECT_TRUE(RealService::eventually([&] { return (said = imap(info, customer["mailPassword"])) == "FOUND 0"; }))
        << said;
    const json made = done();
    ASSERT_TRUE(made.is_object() && made.contains("dbLogin")) << made.dump();
    const std::string database = made.value("database", ""), dbLogin = made.value("dbLogin", "");
    EXPECT_TRUE(waitFor([&] { return worked(asLogin(dbLogin, customer["dbPassword"], "SELECT 1", database)); }))
        << asLogin(dbLogin, customer["dbPassword"], "SELECT 1", database).out;

    // 2. Its limits raised in its page: one mailbox more than the old
    //    limit is made, one past the new one refused by the panel; the
    //    new size reached the host, or the panel says it cannot be
    //    enforced there.
    road = browser("limits");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    EXPECT_EQ(contractValue(number, contract, "mailboxes"), "2");
    EXPECT_EQ(contractValue(number, contract, "webspace"), "200");
    EXPECT_EQ(query("SELECT COUNT(*) FROM MAILBOXES, HOSTINGCONTRACTS WHERE MB_CONTRACTID=HC_ID AND HC_NAME='" +
                    contract + "'"),
              "2\n");
    EXPECT_TRUE(RealService::eventually([&] {
        return (said = imap("second@" + domain, customer["mailPassword"])) == "FOUND 0";
    })) << said;
    EXPECT_FALSE(done().value("refused", json::array()).empty()) << done().dump();
    ASSERT_TRUE(waitFor([&] { return systemAccountStatus(contract) == "0"; }, 60)) << log();
    json stored = api("GET", "/customers/" + number + "/accounts/" + contract);
    if (stored["body"]["data"].contains("webspaceUnlimited")) {
        // The page says so beside the web space's size.
        EXPECT_NE(done().value("webspaceFact", "").find("not enforced"), std::string::npos) << done().dump();
    } else {
        const auto quota = testsupport::run({"/usr/bin/quota", "-g", "-w", "-p", contract});
        EXPECT_NE(quota.out.find(std::to_string(200 * 1024)), std::string::npos) << quota.out << stored.dump();
    }

    // 3. A reseller on its plan and, made by the reseller, its customer
    //    whose domain Apache serves.
    road = browser("reseller");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    ASSERT_TRUE(systemAccountMade(resold)) << systemAccountStatus(resold) << "\n" << log();
    EXPECT_TRUE(served(resoldDomain)) << fetch(resoldDomain).first << "\n" << log();
    const std::string box = "box@" + resoldDomain;
    EXPECT_TRUE(RealService::eventually([&] { return (said = imap(box, sub["mailPassword"])) == "FOUND 0"; }))
        << said;

    // 4. The provider finds that mailbox over the customer tree and
    //    changes its password: the new one logs in, the old one no more.
    road = browser("find");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    EXPECT_TRUE(RealService::eventually([&] { return (said = imap(box, sub["newPassword"])) == "FOUND 0"; }))
        << said;
    EXPECT_EQ(imap(box, sub["mailPassword"], "127.0.0.9").rfind("LOGIN FAILED", 0), 0u);

    for (const char* shot : {"road-contract.png", "road-customer-objects.png", "road-account-limits.png",
                             "road-mailbox-refused.png", "road-reseller-plan.png", "road-resold-objects.png",
                             "road-mail-customers.png", "road-mailbox-as-customer.png", "road-customer-events.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace providerdaybrowserroad_test
