// The mail road through the real programs: mailboxes made, changed and
// removed through REST with an API key reach the panel host's own agent,
// whose Lua scripts configure the real Postfix and Dovecot under the
// private root; Python's smtplib and imaplib prove what a mailbox user
// sees (delivery, forwards, the login, qvpolicyd's hourly limit), and the
// hostile table shows what another customer, another mailbox's user, map
// syntax and another server's agent cannot do.

#include "MailRoadFixture.h"

#include "MailClients.h"
#include "ServiceApiKey.h"

#include <pwd.h>

namespace mailroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class MailRoad : public MailServicesRoad {
protected:
    void SetUp() override
    {
        MailServicesRoad::SetUp();
        startDaemons();
    }
    virtual void startDaemons() { startMailDaemons(); }

    // The panel host's mail services, found by its own agent and made
    // managed through REST with the hourly limit on; both have taken their
    // configuration when this returns.
    void managedMailServices()
    {
        // The catalogues an installed panel has: the agent's refusals read
        // in the reader's language.
        extraConfig += "locale_path = " QV_RES_DIR "/locale\n";
        startPanelMeasuringQuotasEverySecond();
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (1, 2, 7, 0)");
        manageMailServices({{"limitOutbound", true}});
    }

    // A contract of the caller with mail on the panel's host and a domain
    // whose apex takes mail.
    void mailContract(const std::string& name, const std::string& domain, const std::string& customer = "")
    {
        const json body{{"name", name}, {"mailaddrs", 20}, {"mailboxes", 20}, {"mailquota", 1000},
                        {"mailserver", "localhost"}};
        json made = customer.empty() ? api("POST", "/accounts", body)
                                     : api("POST", "/customers/" + customer + "/accounts", body);
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        const json apex{{"account", name}, {"domain", domain}, {"mail", {{"enabled", true}}}};
        json zone = customer.empty() ? api("POST", "/domains", apex)
                                     : api("POST", "/customers/" + customer + "/domains", apex);
        ASSERT_EQ(zone["status"], 201) << zone.dump() << log();
    }

    std::string status(const std::string& name, const std::string& domain)
    {
        std::string out = query("SELECT MB_STATUS FROM MAILBOXES WHERE MB_NAME='" + name + "' AND MB_DOMAIN='" +
                                domain + "'");
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    // Waits until the agent's answers left nothing pending on the mailbox.
    bool inSync(const std::string& name, const std::string& domain)
    {
        return waitFor([&] { return status(name, domain) == "1"; }, 90);
    }

    // qvpolicyd beside the panel host's agent, on its local socket, before
    // any mailbox is made (as on a server, where it runs from the start).
    void startPolicyDaemon()
    {
        const size_t from = logSize();
        svc.startPolicyd(QV_POLICYD, QV_DB_DRIVER_BUILD_DIR, tmp / "run/quintovale.sock");
        ASSERT_TRUE(logLine({"QVPolicyd connected"}, from))
            << testsupport::readFile(svc.path("/var/lib/qvpolicyd/qvpolicyd.log")) << log();
    }

    // An API key of another user (a customer's main user), as the admin's
    // is made.
    std::string keyOfUser(const std::string& userId, const std::string& key)
    {
        addAdminApiKey(tmp / "db/panel.db", key, "other", 15);
        sql("UPDATE APIKEYS SET AK_USERID=" + userId + " WHERE AK_NAME='other'");
        return key;
    }

    json apiAs(const std::string& key, const std::string& method, const std::string& path, const json& body)
    {
        json req = request(method, path, body);
        req["headers"]["Authorization"] = "Bearer " + key;
        return browser(req);
    }

    std::string mapBytes(const std::string& name) { return testsupport::readFile(svc.path("/etc/postfix/quintovale/" + name)); }

    // The administrator's certificate for the mail service, through REST;
    // returns once the submission port listens.
    void serverCertificate()
    {
        const std::string key = svc.path("/mx.key"), crt = svc.path("/mx.crt");
        const testsupport::RunResult made = testsupport::run(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=mx.qvtest.example"});
        ASSERT_EQ(made.status, 0) << made.out;
        json cert = api("POST", "/tls/certs",
                        {{"cert", testsupport::readFile(crt)}, {"key", testsupport::readFile(key)}, {"comment", "mail"}});
        ASSERT_EQ(cert["status"], 201) << cert.dump() << log();
        const std::string location = cert.value("location", "");
        const std::string certId = location.substr(location.rfind('/') + 1);
        json tls = api("PATCH", "/servers/localhost/mail/smtp", {{"tls", {{"enabled", true}, {"certificate", certId}}}});
        ASSERT_EQ(tls["status"], 204) << tls.dump() << log();
        ASSERT_TRUE(waitFor([&] {
            return query("SELECT MS_STATUS || ':' || COALESCE(MS_STATUSMSG, '') || ':' || "
                         "(MS_CLIENTVERSION = MS_CONFIGVERSION) FROM MAILSERVERS WHERE MS_SERVERID=" + server) ==
                "3::1\n";
        }, 90)) << query("SELECT MS_STATUS, MS_STATUSMSG FROM MAILSERVERS") << log();
        ASSERT_TRUE(RealService::eventually([&] { return RealService::listens(svc.submissionPort()); }))
            << testsupport::readFile(svc.path("/etc/postfix/master.cf"))
            << testsupport::readFile(svc.path("/var/log/mail.log"));
    }
};

TEST_F(MailRoad, AMailboxMadeThroughRestTakesMailReadsItOverImapAndFollowsItsRenameAndRemoval)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mr"), "road.test"));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());

    json made = api("POST", "/mailboxes",
                    {{"name", "info"}, {"domain", "road.test"}, {"mailbox", true}, {"password", "Road!Secret42"},
                     {"quotaSize", 100}, {"limit", {{"perHour", 2}}}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(inSync("info", "road.test")) << status("info", "road.test") << "\n" << log();
    // Dovecot starts on the configuration the scripts wrote.
    svc.startDovecot();

    // Delivered into the maildir and read back with the mailbox's password.
    EXPECT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "info@road.test", "road-in-1"),
              "SENT");
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "info@road.test", "Road!Secret42", "road-in-1") == "FOUND 1";
    })) << testsupport::readFile(svc.path("/var/log/mail.log"));

    // A forward delivers to its target.
    json fwd = api("POST", "/mailboxes",
                   {{"name", "sales"}, {"domain", "road.test"}, {"mailbox", false},
                    {"forward", {{"enabled", true}, {"addresses", {"info@road.test"}}}}});
    ASSERT_EQ(fwd["status"], 201) << fwd.dump();
    ASSERT_TRUE(inSync("sales", "road.test")) << log();
    EXPECT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "sales@road.test", "road-fwd"),
              "SENT");
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "info@road.test", "Road!Secret42", "road-fwd") == "FOUND 1";
    })) << testsupport::readFile(svc.path("/var/log/mail.log"));

    // The server has no certificate: port 25 offers no login, which would
    // carry the password in the clear. (Logged-in mail and its hourly
    // limit: the submission road below.)
    ASSERT_TRUE(waitFor([&] { return status("info", "road.test") == "1"; }));
    const std::string clear = mailclients::send(svc.smtpPort(), "auth", "info@road.test", "Road!Secret42",
                                                "info@road.test", "info@road.test", "road-out-1");
    EXPECT_EQ(clear, "ERROR SMTP AUTH extension not supported by server.") << clear;

    // The quota report reaches the row.
    EXPECT_TRUE(waitFor([&] {
        return query("SELECT COALESCE(MB_STATSIZE, 0) > 0 FROM MAILBOXES WHERE MB_NAME='info'") == "1\n";
    }, 60)) << query("SELECT MB_STATSIZE, MB_STATCOUNT FROM MAILBOXES") << log();

    // Renamed: the new address logs in and the old one no longer does.
    json renamed = api("PATCH", "/mailboxes/info@road.test", {{"name", "office"}});
    ASSERT_EQ(renamed["status"], 204) << renamed.dump();
    ASSERT_TRUE(inSync("office", "road.test")) << status("office", "road.test") << "\n" << log();
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "office@road.test", "Road!Secret42", "road-in-1") == "FOUND 1";
    }));
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "info@road.test", "Road!Secret42", "x").substr(0, 12),
              "LOGIN FAILED");

    // Removed: the row goes once both services answered, and the address
    // neither logs in nor takes mail.
    json gone = api("DELETE", "/mailboxes/office@road.test");
    ASSERT_EQ(gone["status"], 200) << gone.dump();
    EXPECT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='office'") == "0\n"; }, 90))
        << status("office", "road.test") << log();
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "office@road.test", "Road!Secret42", "x").substr(0, 12) ==
               "LOGIN FAILED";
    }));
}

// The server's sending limit is on, qvpolicyd is not running (not yet
// started, or stopped): mail from outside is still taken, through the
// chrooted smtpd of Debian's master.cf, and delivered over LMTP.
TEST_F(MailRoad, WithTheLimitOnAndQvpolicydNotRunningMailFromOutsideIsStillTaken)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mr"), "calm.test"));
    json made = api("POST", "/mailboxes",
                    {{"name", "info"}, {"domain", "calm.test"}, {"mailbox", true}, {"password", "Calm!Secret42"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    // The limit's own row waits for qvpolicyd (the mailbox stays pending);
    // both services have the mailbox once its user file is there.
    ASSERT_TRUE(waitFor([&] {
        return mapBytes("mailboxes").find("info@calm.test ") != std::string::npos &&
               std::filesystem::exists(svc.path("/etc/dovecot/quintovale/users.d/info@calm.test"));
    }, 90)) << status("info", "calm.test") << "\n" << log();
    const std::string mainCf = testsupport::readFile(svc.path("/etc/postfix/main.cf"));
    ASSERT_NE(mainCf.find("check_policy_service"), std::string::npos) << mainCf;
    ASSERT_FALSE(std::filesystem::exists(svc.path("/var/spool/postfix/private/qvpolicyd")));
    svc.startDovecot();

    EXPECT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "info@calm.test", "calm-in"),
              "SENT")
        << testsupport::readFile(svc.path("/var/log/mail.log"));
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "info@calm.test", "Calm!Secret42", "calm-in") == "FOUND 1";
    })) << testsupport::readFile(svc.path("/var/log/mail.log"));
}

// A mail client set up as the panel's profile says sends on the
// submission port: STARTTLS, then the mailbox's login, to another mailbox
// or outside, and each mail counts against the mailbox's hourly limit.
// Without a certificate the port is not there, and the service's status
// says so.
TEST_F(MailRoad, AMailboxOwnerSendsOnTheSubmissionPortOnceTheServerHasACertificate)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    const int port = svc.submissionPort();
    EXPECT_NE(query("SELECT MS_STATUSMSG FROM MAILSERVERS WHERE MS_SERVERID=" + server).find("is not offered"),
              std::string::npos)
        << query("SELECT MS_STATUS, MS_STATUSMSG FROM MAILSERVERS");
    EXPECT_FALSE(RealService::listens(port));

    ASSERT_NO_FATAL_FAILURE(serverCertificate());

    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mr"), "send.test"));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());
    json info = api("POST", "/mailboxes",
                    {{"name", "info"}, {"domain", "send.test"}, {"mailbox", true}, {"password", "Send!Secret42"},
                     {"limit", {{"perHour", 2}}}});
    ASSERT_EQ(info["status"], 201) << info.dump() << log();
    json desk = api("POST", "/mailboxes",
                    {{"name", "desk"}, {"domain", "send.test"}, {"mailbox", true}, {"password", "Desk!Secret42"}});
    ASSERT_EQ(desk["status"], 201) << desk.dump() << log();
    ASSERT_TRUE(inSync("info", "send.test") && inSync("desk", "send.test")) << log();
    svc.startDovecot();
    svc.relayToSink();

    auto submit = [&](const std::string& mode, const std::string& pw, const std::string& to,
                      const std::string& marker) {
        return mailclients::send(port, mode, "info@send.test", pw, "info@send.test", to, marker);
    };
    const std::string mailLog = svc.path("/var/log/mail.log");
    // Refused: no login, a wrong password, no TLS.
    EXPECT_EQ(submit("tls", "", "someone@elsewhere.test", "sub-none").substr(0, 12), "REFUSED 554 ");
    EXPECT_EQ(submit("tlsauth", "wrong", "desk@send.test", "sub-none").substr(0, 12), "REFUSED 535 ");
    EXPECT_EQ(submit("plain", "", "desk@send.test", "sub-none").substr(0, 12), "REFUSED 530 ");

    // Logged in: to another mailbox, read over IMAP, and outside.
    EXPECT_EQ(submit("tlsauth", "Send!Secret42", "desk@send.test", "sub-local"), "SENT")
        << testsupport::readFile(mailLog);
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "desk@send.test", "Desk!Secret42", "sub-") == "FOUND 1";
    })) << testsupport::readFile(mailLog);
    EXPECT_EQ(submit("tlsauth", "Send!Secret42", "someone@elsewhere.test", "sub-outside"), "SENT")
        << testsupport::readFile(mailLog);
    EXPECT_TRUE(RealService::eventually([&] {
        for (const auto& mail : svc.sunk())
            if (mail.find("sub-outside") != std::string::npos)
                return true;
        return false;
    })) << testsupport::readFile(mailLog);
    // Both counted: the third is over the hourly limit.
    const std::string third = submit("tlsauth", "Send!Secret42", "desk@send.test", "sub-third");
    EXPECT_NE(third.find("You have reached the configured limit of 2 mails per 60 minutes"), std::string::npos)
        << third << "\n" << testsupport::readFile(svc.path("/var/lib/qvpolicyd/qvpolicyd.log"));
    for (const auto& mail : svc.sunk())
        EXPECT_EQ(mail.find("sub-none"), std::string::npos);
}

// Two customers' mailboxes on one server: each login sends on the
// submission port as its own addresses (its address, its alias, its
// contract's forwarding address) and never as the other customer's, known
// or unknown.
TEST_F(MailRoad, AMailboxSendsOnlyAsTheAddressesOfItsOwnContract)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    ASSERT_NO_FATAL_FAILURE(serverCertificate());
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("ma"), "own.test"));
    const std::string customer = makeCustomer("s" + std::to_string(::getpid() % 100000));
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mt"), "theirs.test", customer));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());
    const struct {
        const char* name;
        const char* domain;
        json extra;
    } boxes[] = {
        {"info", "own.test", {{"mailbox", true}, {"password", "Info!Secret42"}, {"aliases", {"contact"}}}},
        {"sales", "own.test", {{"mailbox", false}, {"forward", {{"enabled", true}, {"addresses", {"x@elsewhere.test"}}}}}},
        {"ceo", "theirs.test", {{"mailbox", true}, {"password", "Ceo!Secret4242"}}},
    };
    // The other customer makes its mailbox with its own key, the API right
    // (1, 2) and the mail rights (2, 0), (2, 7).
    const std::string found = query("SELECT CUST_ID, U_ID FROM CUSTOMERS, USERS WHERE U_CUSTOMERID=CUST_ID AND "
                                    "CUST_CID='" + customer + "'");
    ASSERT_NE(found.find('|'), std::string::npos) << found;
    const std::string customerId = found.substr(0, found.find('|'));
    const std::string userId = found.substr(found.find('|') + 1, found.find('\n') - found.find('|') - 1);
    for (const char* right : {"1, 2", "2, 0", "2, 7"})
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
            customerId + ", " + right + ", 0)");
    const std::string theirKey = keyOfUser(userId, "theirkeytheirkeytheirkeytheir001");
    for (const auto& b : boxes) {
        json body = b.extra;
        body["name"] = b.name;
        body["domain"] = b.domain;
        json made = std::string(b.domain) == "own.test" ? api("POST", "/mailboxes", body)
                                                         : apiAs(theirKey, "POST", "/mailboxes", body);
        ASSERT_EQ(made["status"], 201) << b.name << " " << made.dump() << log();
        ASSERT_TRUE(inSync(b.name, b.domain)) << status(b.name, b.domain) << log();
    }
    svc.startDovecot();
    svc.relayToSink();
    const int port = svc.submissionPort();
    const struct {
        const char* login;
        const char* password;
        const char* sender;
        const char* answer;
    } cases[] = {
        {"info@own.test", "Info!Secret42", "info@own.test", "SENT"},
        {"info@own.test", "Info!Secret42", "contact@own.test", "SENT"},
        {"info@own.test", "Info!Secret42", "sales@own.test", "SENT"},
        {"info@own.test", "Info!Secret42", "ceo@theirs.test", "REFUSED 553 "},
        {"info@own.test", "Info!Secret42", "board@theirs.test", "REFUSED 553 "},
        {"ceo@theirs.test", "Ceo!Secret4242", "ceo@theirs.test", "SENT"},
        {"ceo@theirs.test", "Ceo!Secret4242", "info@own.test", "REFUSED 553 "},
        {"ceo@theirs.test", "Ceo!Secret4242", "sales@own.test", "REFUSED 553 "},
    };
    const std::string mailLog = svc.path("/var/log/mail.log");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.login) + " as " + c.sender);
        const std::string answer =
            mailclients::send(port, "tlsauth", c.login, c.password, c.sender, "x@elsewhere.test", "as-others");
        EXPECT_EQ(answer.substr(0, std::string(c.answer).size()), c.answer)
            << answer << "\n" << mapBytes("senders") << testsupport::readFile(mailLog);
    }
}

// The catch-all "*" made through REST takes the mail of every address of
// the domain that has none of its own, while a mailbox of the domain keeps
// its own mail; once removed, unknown addresses are refused again.
TEST_F(MailRoad, TheCatchAllTakesMailForUnknownAddressesAndTheMailboxesKeepTheirOwn)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mr"), "all.test"));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());
    for (const auto& [name, pw] : {std::pair{"alice", "Alice!Secret42"}, std::pair{"bob", "Bob!Secret4242"}}) {
        json made = api("POST", "/mailboxes",
                        {{"name", name}, {"domain", "all.test"}, {"mailbox", true}, {"password", pw}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(inSync(name, "all.test")) << log();
    }
    json all = api("POST", "/mailboxes",
                   {{"name", "*"}, {"domain", "all.test"}, {"mailbox", false},
                    {"forward", {{"enabled", true}, {"addresses", {"alice@all.test"}}}}});
    ASSERT_EQ(all["status"], 201) << all.dump() << log();
    ASSERT_TRUE(inSync("*", "all.test")) << status("*", "all.test") << "\n" << log();
    svc.startDovecot();

    const auto sendTo = [&](const std::string& to, const std::string& marker) {
        return mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", to, marker);
    };
    EXPECT_EQ(sendTo("nobody@all.test", "all-nobody"), "SENT") << mapBytes("forwards");
    EXPECT_EQ(sendTo("bob@all.test", "all-bob"), "SENT");
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "alice@all.test", "Alice!Secret42", "all-nobody") == "FOUND 1";
    })) << testsupport::readFile(svc.path("/var/log/mail.log")) << mapBytes("forwards");
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "bob@all.test", "Bob!Secret4242", "all-bob") == "FOUND 1";
    })) << testsupport::readFile(svc.path("/var/log/mail.log")) << mapBytes("forwards");
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "alice@all.test", "Alice!Secret42", "all-bob"), "FOUND 0");

    // The catch-all is reached by its id, which the list shows; a maildir
    // for "*" is refused at the save.
    json list = api("GET", "/mailboxes");
    ASSERT_EQ(list["status"], 200) << list.dump();
    std::string id;
    for (const auto& entry : list["body"]["data"])
        if (entry.value("name", "") == "*")
            id = entry.value("id", "");
    ASSERT_FALSE(id.empty()) << list.dump();
    json box = api("PATCH", "/mailboxes/" + id, {{"mailbox", true}, {"password", "Star!Secret4242"}});
    EXPECT_EQ(box["status"], 400) << box.dump();
    EXPECT_NE(box.dump().find("Wildcard e-mail address only available for forwarding"), std::string::npos)
        << box.dump();

    json gone = api("DELETE", "/mailboxes/" + id);
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    ASSERT_TRUE(waitFor([&] { return query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='*'") == "0\n"; }, 90))
        << log();
    EXPECT_TRUE(RealService::eventually([&] { return sendTo("nobody@all.test", "x").substr(0, 12) == "REFUSED 550 "; }))
        << mapBytes("forwards");
}

// A mailbox's removal takes with it the contract's forward-only addresses
// that led to it alone (by its address, an alias, or a forward that goes
// as well): Postfix's maps no longer hold them and their mail is refused,
// where before it was taken and bounced. The addresses that also forward
// elsewhere, or keep mail of their own, stay, and the answer names both.
TEST_F(MailRoad, RemovingAMailboxRemovesTheForwardsThatLedOnlyToIt)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mr"), "fwd.test"));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());
    const auto make = [&](const json& body) {
        json made = api("POST", "/mailboxes", body);
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        EXPECT_TRUE(inSync(body["name"], "fwd.test")) << body.dump() << log();
    };
    const auto forward = [](const std::vector<std::string>& to) {
        return json{{"enabled", true}, {"addresses", to}};
    };
    make({{"name", "info"}, {"domain", "fwd.test"}, {"mailbox", true}, {"password", "Info!Secret4242"},
        {"aliases", {"contact"}}});
    make({{"name", "other"}, {"domain", "fwd.test"}, {"mailbox", true}, {"password", "Other!Secret424"},
        {"forward", forward({"info@fwd.test"})}});
    make({{"name", "sales"}, {"domain", "fwd.test"}, {"mailbox", false}, {"forward", forward({"info@fwd.test"})}});
    make({{"name", "support"}, {"domain", "fwd.test"}, {"mailbox", false},
        {"forward", forward({"Contact@fwd.test"})}});
    make({{"name", "team"}, {"domain", "fwd.test"}, {"mailbox", false},
        {"forward", forward({"info@fwd.test", "other@fwd.test"})}});
    // Through another forward that goes: nothing would be left of it.
    make({{"name", "desk"}, {"domain", "fwd.test"}, {"mailbox", false}, {"forward", forward({"sales@fwd.test"})}});
    const auto postmap = [&](const std::string& address) {
        return testsupport::run({"/usr/sbin/postmap", "-c", svc.path("/etc/postfix"), "-q", address,
            "hash:" + svc.path("/etc/postfix/quintovale/forwards")});
    };
    ASSERT_EQ(postmap("sales@fwd.test").out, "info@fwd.test\n");
    // smtpd asks Dovecot's authentication socket on every connection.
    svc.startDovecot();

    json gone = api("DELETE", "/mailboxes/info@fwd.test");
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_EQ(gone["body"]["data"], (json{{"forwardsRemoved", {"desk@fwd.test", "sales@fwd.test", "support@fwd.test"}},
                                        {"forwardsKept", {"other@fwd.test", "team@fwd.test"}}}))
        << gone.dump();
    ASSERT_TRUE(waitFor([&] {
        return query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME IN ('info', 'sales', 'support', 'desk')") ==
            "0\n";
    }, 90)) << query("SELECT MB_NAME, MB_STATUS FROM MAILBOXES") << log();
    for (const char* address : {"sales@fwd.test", "support@fwd.test", "desk@fwd.test", "info@fwd.test"}) {
        const testsupport::RunResult left = postmap(address);
        EXPECT_NE(left.status, 0) << address << ": " << left.out;
    }
    EXPECT_EQ(postmap("team@fwd.test").out, "info@fwd.test, other@fwd.test\n");
    std::string refused;
    EXPECT_TRUE(RealService::eventually([&] {
        refused = mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "sales@fwd.test", "x");
        return refused.substr(0, 12) == "REFUSED 550 ";
    })) << refused << "\n" << mapBytes("forwards");
    EXPECT_EQ(query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME IN ('other', 'team')"), "2\n");
}

TEST_F(MailRoad, HostileCallersMailboxUsersMapSyntaxAndOtherServersChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mr"), "own.test"));
    const std::string customer = makeCustomer("c" + std::to_string(::getpid() % 100000));
    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("mo"), "theirs.test", customer));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());

    for (const auto& [name, pw] : {std::pair{"alice", "Alice!Secret42"}, std::pair{"bob", "Bob!Secret4242"}}) {
        json made = api("POST", "/mailboxes",
                        {{"name", name}, {"domain", "own.test"}, {"mailbox", true}, {"password", pw}});
        ASSERT_EQ(made["status"], 201) << made.dump() << log();
        ASSERT_TRUE(inSync(name, "own.test")) << log();
    }
    // Dovecot starts on the configuration the scripts wrote.
    svc.startDovecot();
    EXPECT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "alice@own.test", "alice-only"),
              "SENT");
    ASSERT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "alice@own.test", "Alice!Secret42", "alice-only") == "FOUND 1";
    })) << testsupport::readFile(svc.path("/var/log/mail.log"));

    // A mailbox's user reaches only its own mail: another address with its
    // own password is no login, and its own INBOX holds none of alice's.
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "alice@own.test", "Bob!Secret4242", "x").substr(0, 12),
              "LOGIN FAILED");
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "bob@own.test", "Bob!Secret4242", "alice-only"), "FOUND 0");

    // The other customer, with the mail right of its own, cannot make a
    // mailbox on our domain.
    const std::string found = query("SELECT CUST_ID, U_ID FROM CUSTOMERS, USERS WHERE U_CUSTOMERID=CUST_ID AND "
                                    "CUST_CID='" + customer + "'");
    ASSERT_NE(found.find('|'), std::string::npos) << found;
    const std::string customerId = found.substr(0, found.find('|'));
    const std::string userId = found.substr(found.find('|') + 1, found.find('\n') - found.find('|') - 1);
    // The API right (1, 2) and the mail rights (2, 0), (2, 7).
    for (const char* right : {"1, 2", "2, 0", "2, 7"})
        sql("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
            customerId + ", " + right + ", 0)");
    const std::string theirKey = keyOfUser(userId, "otherkeyotherkeyotherkeyother001");
    json foreign = apiAs(theirKey, "POST", "/mailboxes",
                         {{"name", "mallory"}, {"domain", "own.test"}, {"mailbox", true},
                          {"password", "Mallory!Secret4"}});
    EXPECT_TRUE(foreign["status"] == 400 || foreign["status"] == 404) << foreign.dump();
    EXPECT_EQ(query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='mallory'"), "0\n");

    // Map syntax in an alias or a forward is refused before it reaches a
    // map: the maps' bytes stay as they were.
    const std::string aliases = mapBytes("aliases"), forwards = mapBytes("forwards"), boxes = mapBytes("mailboxes");
    const struct {
        const char* what;
        json body;
    } injected[] = {
        {"a line feed in an alias", {{"aliases", {"ok", "x\nroot"}}}},
        {"map syntax in an alias", {{"aliases", {"x root@localhost"}}}},
        {"a list in a forward", {{"forward", {{"enabled", true}, {"addresses", {"a@b.example, root@localhost"}}}}}},
        {"a line feed in a forward", {{"forward", {{"enabled", true}, {"addresses", {"a@b.example\nroot root"}}}}}},
    };
    for (const auto& c : injected) {
        json r = api("PATCH", "/mailboxes/bob@own.test", c.body);
        EXPECT_EQ(r["status"], 400) << c.what << ": " << r.dump();
    }
    // A forward ring is refused where it would close.
    ASSERT_EQ(api("PATCH", "/mailboxes/alice@own.test",
                  {{"forward", {{"enabled", true}, {"addresses", {"bob@own.test"}}}}})["status"],
              204);
    ASSERT_TRUE(inSync("alice", "own.test")) << log();
    const std::string ringForwards = mapBytes("forwards");
    json ring = api("PATCH", "/mailboxes/bob@own.test", {{"forward", {{"enabled", true}, {"addresses", {"alice@own.test"}}}}});
    EXPECT_EQ(ring["status"], 400) << ring.dump();
    EXPECT_EQ(status("bob", "own.test"), "1");
    EXPECT_EQ(mapBytes("aliases"), aliases);
    EXPECT_EQ(mapBytes("mailboxes"), boxes);
    EXPECT_EQ(mapBytes("forwards"), ringForwards);
    EXPECT_NE(ringForwards, forwards);
    for (const std::string& map : {aliases, ringForwards, boxes})
        EXPECT_EQ(map.find("root"), std::string::npos) << map;

    // Another server's agent answers for bob: nothing changes.
    json web2Made = api("POST", "/servers", {{"id", "web2"}});
    ASSERT_EQ(web2Made["status"], 201) << web2Made.dump() << log();
    auto web2 = agent("web2");
    const size_t from = logSize();
    web2->write(R"(QV.mail.delete.status {"name":"bob","domain":"own.test","status":true})");
    web2->write(R"(QV.mail.add.status {"name":"bob","domain":"own.test","status":false,"msg":"forged"})");
    web2->write(R"(policy.remove.status {"mail":"bob@own.test","success":true})");
    EXPECT_TRUE(logLine({"ignoring policy.remove status"}, from)) << log();
    EXPECT_EQ(query("SELECT COUNT(*) FROM MAILBOXES WHERE MB_NAME='bob'"), "1\n");
    EXPECT_EQ(status("bob", "own.test"), "1");
    EXPECT_EQ(mailclients::imapCount(svc.imapPort(), "bob@own.test", "Bob!Secret4242", "x"), "FOUND 0");
}

// The filters the panel host's agent finds beside Postfix are named with
// their versions in the mail server's settings; one switched on whose
// daemon is not running is refused with the agent's reason, and the
// configuration before it stays in place.
TEST_F(MailRoad, TheServerNamesTheFiltersItsAgentFoundAndOneWithoutItsDaemonIsRefusedWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    auto version = [](const std::vector<std::string>& argv, const std::string& prefix) {
        const std::string out = testsupport::run(argv).out;
        const size_t at = out.find(prefix);
        const std::string rest = at == std::string::npos ? "" : out.substr(at + prefix.size());
        return rest.substr(0, rest.find_first_of(" /\n"));
    };
    json smtp = api("GET", "/servers/localhost/mail/smtp");
    ASSERT_EQ(smtp["status"], 200) << smtp.dump();
    const json d = smtp["body"].value("data", smtp["body"]);
    EXPECT_EQ(d["antivirus"].value("name", ""), "ClamAV") << d.dump();
    EXPECT_EQ(d["antivirus"].value("version", ""), version({"/usr/sbin/clamd", "-V"}, "ClamAV ")) << d.dump();
    EXPECT_EQ(d["spamfilter"].value("name", ""), "SpamAssassin") << d.dump();
    EXPECT_EQ(d["spamfilter"].value("version", ""),
              version({"/usr/sbin/spamd", "--version"}, "SpamAssassin Server version ")) << d.dump();
    EXPECT_EQ(d["greylisting"].value("name", ""), "Postgrey") << d.dump();
    EXPECT_EQ(d["greylisting"].value("version", ""), version({"/usr/sbin/postgrey", "--version"}, "postgrey "))
        << d.dump();

    EXPECT_EQ(d.value("pending", true), false) << d.dump();
    EXPECT_FALSE(d.contains("error")) << d.dump();
    EXPECT_EQ(d["greylisting"].value("active", true), false) << d.dump();

    const std::string mainCf = testsupport::readFile(svc.path("/etc/postfix/main.cf"));
    json on = api("PATCH", "/servers/localhost/mail/smtp", {{"greylisting", {{"enabled", true}}}});
    EXPECT_EQ(on["status"], 409) << on.dump();
    EXPECT_NE(on["body"].value("detail", "").find("postgrey does not answer"), std::string::npos) << on.dump();
    EXPECT_EQ(testsupport::readFile(svc.path("/etc/postfix/main.cf")), mainCf);

    // Read again later, the switch is what was asked for, the change is
    // refused with the agent's reason and the filter is not working.
    json refused = api("GET", "/servers/localhost/mail/smtp");
    ASSERT_EQ(refused["status"], 200) << refused.dump();
    const json r = refused["body"].value("data", refused["body"]);
    EXPECT_EQ(r["greylisting"].value("enabled", false), true) << r.dump();
    EXPECT_EQ(r["greylisting"].value("active", true), false) << r.dump();
    EXPECT_EQ(r.value("pending", false), true) << r.dump();
    EXPECT_NE(r.value("error", "").find("postgrey does not answer"), std::string::npos) << r.dump();
    // A German reader reads the agent's reason in German, its filled-in
    // parts as they came.
    json german = request("GET", "/servers/localhost/mail/smtp", nullptr);
    german["headers"]["Accept-Language"] = "de";
    const json g = browser(german)["body"].value("data", json::object());
    EXPECT_NE(g.value("error", "").find("postgrey antwortet nicht unter "), std::string::npos) << g.dump();

    // Switched off again, the host takes the change and the refusal is gone.
    json off = api("PATCH", "/servers/localhost/mail/smtp", {{"greylisting", {{"enabled", false}}}});
    EXPECT_EQ(off["status"], 204) << off.dump() << log();
    json taken = api("GET", "/servers/localhost/mail/smtp");
    const json t = taken["body"].value("data", taken["body"]);
    EXPECT_EQ(t.value("pending", true), false) << t.dump();
    EXPECT_FALSE(t.contains("error")) << t.dump();
    EXPECT_EQ(t["greylisting"].value("enabled", true), false) << t.dump();
}

// A contract's mail lock, changed through REST: the panel marks the
// change as waiting and sends it to the contract's mail server, whose
// answer clears the mark; while locked, the mailbox takes no mail and its
// login is refused, and unlocked both work again. Another server's answer
// for the contract clears nothing.
TEST_F(MailRoad, ALockedContractsMailboxTakesNoMailAndNoLoginUntilItIsUnlocked)
{
    ASSERT_NO_FATAL_FAILURE(managedMailServices());
    const std::string contract = uniqueName("ml");
    ASSERT_NO_FATAL_FAILURE(mailContract(contract, "lock.test"));
    ASSERT_NO_FATAL_FAILURE(startPolicyDaemon());
    json made = api("POST", "/mailboxes",
                    {{"name", "info"}, {"domain", "lock.test"}, {"mailbox", true}, {"password", "Lock!Secret42"}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(inSync("info", "lock.test")) << log();
    svc.startDovecot();
    const auto mailTo = [&](const std::string& marker) {
        return mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "info@lock.test", marker);
    };
    const auto login = [&] { return mailclients::imapCount(svc.imapPort(), "info@lock.test", "Lock!Secret42", "lock-"); };
    ASSERT_EQ(mailTo("lock-before"), "SENT");
    ASSERT_TRUE(RealService::eventually([&] { return login() == "FOUND 1"; }))
        << testsupport::readFile(svc.path("/var/log/mail.log"));

    const std::string word = "SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_NAME='" + contract + "'";
    // The mail state's bits (8, 16) and its pending mark (32).
    const auto mailBits = [&] { return std::stoi(query(word)) & (8 + 16 + 32); };
    const auto setMail = [&](const char* state) {
        json r = api("PATCH", "/accounts/" + contract, {{"status", {{"email", state}}}});
        ASSERT_EQ(r["status"], 204) << r.dump() << log();
    };
    ASSERT_NO_FATAL_FAILURE(setMail("locked"));
    // The agent's answer clears the mark; the state stays.
    EXPECT_TRUE(waitFor([&] { return mailBits() == 8; }, 60)) << query(word) << log();
    EXPECT_EQ(mailTo("lock-while").substr(0, 12), "REFUSED 550 ");
    EXPECT_EQ(login().substr(0, 12), "LOGIN FAILED");
    EXPECT_NE(testsupport::readFile(svc.path("/etc/dovecot/quintovale/locked")).find(contract), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(setMail("active"));
    EXPECT_TRUE(waitFor([&] { return mailBits() == 0; }, 60)) << query(word) << log();
    EXPECT_TRUE(RealService::eventually([&] { return login() == "FOUND 1"; }));
    EXPECT_EQ(mailTo("lock-after"), "SENT");
    EXPECT_TRUE(RealService::eventually([&] { return login() == "FOUND 2"; }))
        << testsupport::readFile(svc.path("/var/log/mail.log"));

    // A mark that waits is cleared only by the contract's own mail server.
    json web2Made = api("POST", "/servers", {{"id", "web2"}});
    ASSERT_EQ(web2Made["status"], 201) << web2Made.dump() << log();
    sql("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=HC_LOCKED_V3+32 WHERE HC_NAME='" + contract + "'");
    auto web2 = agent("web2");
    const size_t from = logSize();
    web2->write("QV.mail.editlock.status {\"subscription\":\"" + contract + "\",\"status\":true}");
    web2->write(R"(policy.remove.status {"mail":"info@lock.test","success":true})");
    EXPECT_TRUE(logLine({"ignoring policy.remove status"}, from)) << log();
    EXPECT_EQ(mailBits(), 32) << query(word);
}

// A Postfix as scripts/install-deps.sh leaves it (Debian's package with
// "No configuration": no main.cf, nothing running), or one whose main.cf
// is empty, is taken over when the administrator makes the mail service
// managed: the agent builds on the package's own defaults, Postfix's check
// passes, the agent starts it, and it delivers to a mailbox made through
// REST.
class StockMailRoad : public MailRoad, public ::testing::WithParamInterface<RealService::StockMainCf> {
protected:
    void startDaemons() override { startStockMailDaemons(GetParam()); }
};

TEST_P(StockMailRoad, ManagingMailTakesOverThePackagesPostfix)
{
    const std::string conf = svc.path("/etc/postfix");
    ASSERT_EQ(std::filesystem::exists(conf + "/main.cf"), GetParam() == RealService::StockMainCf::Empty);
    ASSERT_FALSE(RealService::listens(svc.smtpPort()));
    startPanel();
    ASSERT_NO_FATAL_FAILURE(manageMailServices(json::object()));
    const testsupport::RunResult check = testsupport::run({"/usr/sbin/postfix", "-c", conf, "check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // Debian's first main.cf is the base; the agent's block follows it, and
    // the queue stays below the agent's root.
    const std::string mainCf = testsupport::readFile(conf + "/main.cf");
    EXPECT_NE(mainCf.find("\ncompatibility_level = 3.6\n"), std::string::npos) << mainCf;
    EXPECT_NE(mainCf.find("\nqueue_directory = " + svc.path("/var/spool/postfix") + "\n"), std::string::npos) << mainCf;
    EXPECT_TRUE(RealService::eventually([&] { return RealService::listens(svc.smtpPort()); })) << log();

    ASSERT_NO_FATAL_FAILURE(mailContract(uniqueName("ms"), "stock.test"));
    json made = api("POST", "/mailboxes",
                    {{"name", "info"}, {"domain", "stock.test"}, {"mailbox", true}, {"password", "Stock!Secret42"},
                     {"quotaSize", 100}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(inSync("info", "stock.test")) << status("info", "stock.test") << "\n" << log();
    svc.startDovecot();
    EXPECT_EQ(mailclients::send(svc.smtpPort(), "plain", "", "", "peer@client.test", "info@stock.test", "stock-in-1"),
              "SENT");
    EXPECT_TRUE(RealService::eventually([&] {
        return mailclients::imapCount(svc.imapPort(), "info@stock.test", "Stock!Secret42", "stock-in-1") == "FOUND 1";
    })) << log();
}

INSTANTIATE_TEST_SUITE_P(Stock, StockMailRoad,
                         ::testing::Values(RealService::StockMainCf::Missing, RealService::StockMainCf::Empty),
                         [](const ::testing::TestParamInfo<RealService::StockMainCf>& info) {
                             return std::string(info.param == RealService::StockMainCf::Missing ? "NoMainCf"
                                                                                               : "AnEmptyMainCf");
                         });

} // namespace

} // namespace mailroad_test
