// A customer's mail worked on in Chromium alone, against the real programs:
// the service as root with the panel host's own agent and its Lua scripts
// writing under a private root, Debian's Postfix and Dovecot there, and
// qvpolicyd beside the agent for the sending limit. The administrator's part
// is done here through REST: the mail services made managed, a customer
// with a contract whose mail features give its user the mail right, and
// the customer's domain with mail on. The customer then logs in to the
// browser and makes mailboxes, an alias and a forward, changes a password,
// downloads the mail client profile, removes what it made and leaves an
// automatic reply on the mailbox that stays; the script proves each step
// with smtplib and imaplib against the daemons, and this test checks again
// what the browser left. Last the administrator switches the server's mail
// filters in the browser: one that Dovecot runs itself is switched on, one
// whose daemon does not run here is refused with the agent's reason.

#include "Web/BrowserRoad.h"
#include "MailRoadFixture.h"

#include "MailClients.h"

#include <unistd.h>

namespace mailbrowserroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class MailBrowserRoad : public browserroad::BrowserRoad<MailServicesRoad> {
protected:
    void SetUp() override
    {
        MailServicesRoad::SetUp();
        if (const std::string why = browserroad::missing({"/usr/sbin/postfix", "/usr/sbin/dovecot"}); !why.empty())
            GTEST_SKIP() << why;
        startMailDaemons();
    }

    // The administrator's part: the panel with its agent, the mailboxes'
    // sizes asked for every second, the panel host's SMTP service managed
    // with the hourly limit and the clients' automatic configuration on,
    // its POP3/IMAP service managed; both have taken their configuration
    // when this returns, and qvpolicyd is logged in.
    void managedMailServices()
    {
        extraConfig += "resource_path = " QV_RES_DIR "\n";
        // The catalogues an installed panel has: the agent's refusals read
        // in the person's language.
        extraConfig += "locale_path = " QV_RES_DIR "/locale\n";
        startPanelMeasuringQuotasEverySecond();
        ASSERT_NO_FATAL_FAILURE(setPassword(kAdminPassword));
        ASSERT_NO_FATAL_FAILURE(
            manageMailServices({{"limitOutbound", true}, {"autodiscovery", {{"enabled", true}}}}));
        const size_t from = logSize();
        svc.startPolicyd(QV_POLICYD, QV_DB_DRIVER_BUILD_DIR, tmp / "run/quintovale.sock");
        ASSERT_TRUE(logLine({"QVPolicyd connected"}, from))
            << testsupport::readFile(svc.path("/var/lib/qvpolicyd/qvpolicyd.log")) << log();
    }

    // A customer whose main user logs in with `password`, holding a
    // contract with mail on the panel's host (its mail features give the
    // user the mail right on it) and the domain, whose mail the customer
    // switches on; the login.
    std::string mailCustomer(const std::string& domain, const std::string& password)
    {
        number = "c" + std::to_string(::getpid() % 100000);
        const std::string login = uniqueName("mu");
        json contact = api("POST", "/contacts",
                           {{"type", "person"}, {"firstName", "Mail"}, {"lastName", number},
                            {"email", "mail@example.org"}, {"countryCode", "DE"}});
        EXPECT_EQ(contact["status"], 201) << contact.dump();
        const std::string contactId = contact["body"]["data"].value("id", "");
        json customer = api("POST", "/customers",
                            {{"id", number}, {"contact", contactId},
                             {"user", {{"login", login}, {"password", password}, {"contact", contactId}}}});
        EXPECT_EQ(customer["status"], 201) << customer.dump();
        const std::string contract = uniqueName("mb");
        json made = api("POST", "/customers/" + number + "/accounts",
                        {{"name", contract}, {"mailaddrs", 20}, {"mailboxes", 20}, {"mailquota", 1000},
                         {"mailserver", "localhost"}});
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        json zone = api("POST", "/customers/" + number + "/domains", {{"account", contract}, {"domain", domain}});
        EXPECT_EQ(zone["status"], 201) << zone.dump() << log();
        return login;
    }

    std::string send(const std::string& to, const std::string& marker)
    {
        return mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", to, marker);
    }

    // A GET of the administrator acting for the customer's main user.
    json forCustomer(const std::string& path)
    {
        json req = request("GET", path, nullptr);
        req["headers"]["X-Customer-ID"] = number;
        return browser(req);
    }

    // The customer's number.
    std::string number;
    static inline const std::string kAdminPassword = "Mail!Admin4242";
};

TEST_F(MailBrowserRoad, ACustomersMailIsMadeChangedAndRemovedInTheBrowser)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    const std::string domain = uniqueName("mail") + ".test";
    const std::string password = "Mail!Customer42";
    const std::string login = mailCustomer(domain, password);
    ASSERT_FALSE(HasFailure());
    // Dovecot starts on the configuration the scripts wrote for the
    // managed service; the mailboxes' users are read at each login.
    svc.startDovecot();

    // The agent, which the browser's first mailbox finds held.
    const int agent = logPid("QVCP authentication successful");
    ASSERT_GT(agent, 0) << log();
    const std::string out = std::string(QV_ARTIFACT_DIR) + "/mail-road";
    const json settings{{"base", panelBase()},
                        {"login", login},
                        {"password", password},
                        {"domain", domain},
                        {"smtp", svc.smtpPort()},
                        {"imap", svc.imapPort()},
                        {"agent", agent},
                        {"out", out},
                        {"admin_password", kAdminPassword},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const auto browser = script("mail_road.py", settings);

    // The customer switches the domain's mail on in the domains view.
    auto road = browser("domain");
    if (road.status == browserroad::kNoBrowser)
        GTEST_SKIP() << road.out;
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    json zone = forCustomer("/domains/" + domain + "?show=subdomains");
    ASSERT_EQ(zone["status"], 200) << zone.dump();
    bool apexMail = false;
    for (const json& host : zone["body"]["data"].value("subdomains", json::array()))
        if (host.value("host", "") == "" && host.contains("mail") && host["mail"].is_object())
            apexMail = host["mail"].value("enabled", false);
    EXPECT_TRUE(apexMail) << zone.dump();

    // The agent is held (its connection stays, it answers nothing) while
    // the first mailbox is made: the browser shows it pending, then lets
    // the agent go on and sees the answer in the open page.
    {
        const browserroad::Held held(agent);
        ASSERT_TRUE(held.held()) << agent;
        road = browser("create");
        ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    }
    // The servers a mail client is told, as the administrator reads them
    // for the customer.
    json stored = forCustomer("/mailboxes/info@" + domain + "?show=mailserver");
    ASSERT_EQ(stored["status"], 200) << stored.dump();
    const std::string inbound = stored["body"]["data"]["mailserver"].value("inbound", "");
    const std::string outbound = stored["body"]["data"]["mailserver"].value("outbound", "");
    ASSERT_FALSE(inbound.empty() || outbound.empty()) << stored.dump();
    road = browser("day");
    ASSERT_EQ(road.status, 0) << road.out << "\n"
                              << testsupport::readFile(svc.path("/var/log/mail.log")) << log();

    // What the browser left: the removed mailbox and its alias are refused
    // at RCPT, the second mailbox still takes mail.
    for (const std::string local : {"info", "contact"}) {
        std::string refused;
        EXPECT_TRUE(RealService::eventually([&] {
            refused = send(local + "@" + domain, "after");
            return refused.substr(0, 12) == "REFUSED 550 ";
        })) << local << ": " << refused;
    }
    EXPECT_EQ(send("copy@" + domain, "still"), "SENT");
    // The automatic reply the browser left reached Dovecot's Sieve script
    // of the mailbox, its subject as typed.
    const std::string sieve = svc.path("/etc/dovecot/quintovale/sieve/copy@" + domain + ".sieve");
    EXPECT_TRUE(RealService::eventually([&] {
        return testsupport::readFile(sieve).find("Away <b>until</b> later") != std::string::npos;
    })) << testsupport::readFile(sieve) << log();

    // The administrator's filters: the quota warnings reach Dovecot's
    // configuration; greylisting, refused and switched off again, leaves
    // Postfix's as it was.
    const std::string mainCf = testsupport::readFile(svc.path("/etc/postfix/main.cf"));
    road = browser("filters");
    ASSERT_EQ(road.status, 0) << road.out << "\n" << log();
    // The page shows the stored switch once the panel answered, before the
    // agent wrote the file.
    EXPECT_TRUE(RealService::eventually([&] {
        return testsupport::readFile(svc.path("/etc/dovecot/local.conf")).find("quota-warning") != std::string::npos;
    })) << testsupport::readFile(svc.path("/etc/dovecot/local.conf")) << log();
    EXPECT_EQ(testsupport::readFile(svc.path("/etc/postfix/main.cf")), mainCf);
    EXPECT_EQ(query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='info'"), "0\n");
    // The profile the browser downloaded names both services' hosts.
    const std::string profile = testsupport::readFile(out + "/info_" + domain + ".mobileconfig");
    EXPECT_NE(profile.find("<key>IncomingMailServerHostName</key>\n            <string>" + inbound + "</string>"),
              std::string::npos) << inbound << "\n" << profile;
    EXPECT_NE(profile.find("<key>OutgoingMailServerHostName</key>\n            <string>" + outbound + "</string>"),
              std::string::npos) << outbound << "\n" << profile;
    for (const char* shot : {"road-domain-mail-off.png", "road-domain-mail-on.png", "road-mail-new.png",
                             "road-mail-pending.png", "road-mail-done.png", "road-mail-list.png",
                             "road-mailbox-quota.png", "road-mailbox-forward.png", "road-mail-client.png",
                             "road-mailbox-remove.png", "road-mailbox-autoreply.png", "road-server-mail-filters.png",
                             "road-server-mail-filter-refused.png", "road-server-mail-filters-phone-de.png"})
        EXPECT_TRUE(std::filesystem::exists(out + "/" + shot)) << shot;
}

} // namespace

} // namespace mailbrowserroad_test
