// Mass mails over real HTTP with API keys on SQLite and MariaDB, delivered
// to Postfix's smtp-sink or the sendmail program's private queue: a
// reseller's mail reaches each address of its own customers once and nobody
// else's, a test mail is answered from the end of
// its SMTP transfer (or by the task time-out), input that could leave its
// header line is refused, and the spool's per-customer pace holds.

#include "RestFixture.h"
#include "MailOutbox.h"
#include "Rest/OutsideSmtp.h"
#include "PanelMailFixture.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Configuration.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace resttest;

namespace massmail_test {

class RestMassmail : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        outbox = std::make_unique<MailOutbox>(svc);
        MailSpooler::resetPace();
        QvcpTask::init(server->loop);
        QvcpHttpStorage::setTimeout(30);
        // R100's customers C200 and C300 and the provider's C400, each with
        // its contracting party; C200's users have contacts of their own,
        // one of them with the contracting party's address.
        const char* rows[] = {
            "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_LASTNAME, CON_EMAIL) VALUES (202, 1, 'R', "
            "'r100@example.org')",
            "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_LASTNAME, CON_EMAIL) VALUES (203, 2, 'Admin', "
            "'c200@example.org')",
            "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_TYPE, CON_COMPANY, CON_EMAIL) VALUES (204, 2, 1, "
            "'C300 Ltd', 'c300@example.org')",
            "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_LASTNAME, CON_EMAIL) VALUES (205, 1, 'Other', "
            "'c400@example.org')",
            "UPDATE CUSTOMERS SET CUST_ADMIN_C=202 WHERE CUST_ID=2",
            "UPDATE CUSTOMERS SET CUST_ADMIN_C=203 WHERE CUST_ID=3",
            "UPDATE CUSTOMERS SET CUST_ADMIN_C=204 WHERE CUST_ID=4",
            "UPDATE CUSTOMERS SET CUST_ADMIN_C=205 WHERE CUST_ID=5",
            "UPDATE CONTACTS SET CON_EMAIL='c200user@example.org' WHERE CON_ID=104",
            "UPDATE CONTACTS SET CON_EMAIL='c200@example.org' WHERE CON_ID=105",
            "UPDATE CONTACTS SET CON_EMAIL='c400user@example.org' WHERE CON_ID=107",
        };
        for (const char* sql : rows)
            exec(sql);
    }
    void TearDown() override
    {
        queue.reset();
        lt.reset();
        cURLpp::cleanup();
        outbox.reset();
        QvcpHttpStorage::setTimeout(30);
        RestApi::TearDown();
    }

    // Customer's mail settings: SMTP to the port on loopback (or host).
    void smtpSettings(int customer, int port, const std::string& sender, const std::string& host = "127.0.0.1")
    {
        exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(customer));
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAILSENDERNAME, RES_MAIL_METHOD, "
             "RES_SMTP_HOST, RES_SMTP_PORT, RES_SMTP_ENCRYPT) VALUES (" +
             std::to_string(customer) + ", '" + sender + "', 'Panel', 1, '" + host + "', " + std::to_string(port) +
             ", 0)");
    }

    // Customer's mail settings: the sendmail program, into the outbox. A
    // reseller's SMTP host on the panel's own host is refused (on every road:
    // PanelSmtp_test.cpp), so a reseller's mass mail is read there.
    void sendmailSettings(int customer, const std::string& sender)
    {
        exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(customer));
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAILSENDERNAME, RES_MAIL_METHOD) VALUES (" +
             std::to_string(customer) + ", '" + sender + "', 'Panel', 0)");
    }

    // Every mail the outbox took, by envelope recipient.
    std::map<std::string, std::vector<std::string>> queuedByRecipient() const
    {
        std::map<std::string, std::vector<std::string>> out;
        for (const std::string& file : outbox->queued()) {
            const std::string shown = outbox->show(file);
            const std::string mark = "\nrecipient: ";
            for (size_t at = shown.find(mark); at != std::string::npos; at = shown.find(mark, at + 1)) {
                const size_t from = at + mark.size();
                out[shown.substr(from, shown.find('\n', from) - from)].push_back(shown);
            }
        }
        return out;
    }

    // The spool's delivery and the SMTP transfers on a loop thread of their
    // own, as the panel's workers and loop run them.
    void deliveryLoop()
    {
        lt = std::make_unique<panelmailtest::MailLoop>(EventLoop::Kind::Own);
        cURLpp::init(nullptr, 3);
        cURLpp::init(&lt->loop, 3);
        queue = std::make_unique<QvServerJobQueue>(&lt->loop, 1, 1, 1);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    }

    static json bulk(const json& recipient, const json& filter = json::object(),
                     const std::string& message = "Dear customer,\n\nnews at ###TS###.")
    {
        return {{"senderAddress", "news@reseller.example"}, {"senderName", "R100 News"}, {"subject", "Monthly news"},
                {"message", message}, {"recipient", recipient}, {"filter", filter}};
    }

    // Every mail the sink took, by envelope recipient.
    static std::map<std::string, std::vector<std::string>> byRecipient(const std::string& dir)
    {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            const std::string mail = testsupport::readFile(e.path());
            const std::string mark = "X-Rcpt-Args: <";
            for (size_t at = mail.find(mark); at != std::string::npos; at = mail.find(mark, at + 1)) {
                const size_t from = at + mark.size();
                out[mail.substr(from, mail.find('>', from) - from)].push_back(mail);
            }
        }
        return out;
    }

    static size_t filesIn(const std::string& dir)
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
            ++n;
        return n;
    }

    static std::string firstMail(const std::string& dir)
    {
        for (const auto& e : std::filesystem::directory_iterator(dir))
            return testsupport::readFile(e.path()).substr(0, 600);
        return "";
    }

    size_t count(const std::string& sql) { return std::stoul(text(sql)); }

    RealService svc;
    std::unique_ptr<MailOutbox> outbox;
    std::unique_ptr<panelmailtest::MailLoop> lt;
    std::unique_ptr<QvServerJobQueue> queue;
};

TEST_P(RestMassmail, AResellersMailReachesEachOfItsCustomersAddressesOnceAndNobodyElse)
{
    sendmailSettings(2, "panel@reseller.example");
    deliveryLoop();

    Reply defaults = get(kResellerKey, "/massmail");
    ASSERT_EQ(defaults.status, 200) << defaults.body;
    EXPECT_EQ(defaults.doc["data"], (json{{"senderAddress", "panel@reseller.example"}, {"senderName", "Panel"}}));

    // Both kinds of contact: c200@ is the contracting party and a user's
    // contact, and counts once; the provider's C400 and R100's own record
    // are outside R100's direct customers.
    const json both = {{"allContractingParties", true}, {"allOtherUsers", true}};
    Reply preview = call(kResellerKey, "POST", "/massmail", bulk(both));
    ASSERT_EQ(preview.status, 200) << preview.body;
    // Counted, not sent: the answer says nothing went.
    EXPECT_EQ(preview.doc["data"], (json{{"recipients", 3}, {"sent", false}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS"), 0u) << "a preview queues nothing";
    EXPECT_TRUE(outbox->queued().empty());

    Reply sent = call(kResellerKey, "POST", "/massmail?confirm=true", bulk(both));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["data"], (json{{"recipients", 3}, {"sent", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS WHERE M_CUSTOMERID=2 AND M_STATUS=0"), 3u);
    // Who sent to how many is on record.
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_MODULEID=1 AND LOG_EVENTID=41 AND LOG_USERID=2"),
              "news@reseller.example, 3 recipients");

    MailSpooler::flushAsync(queue.get());
    // Three recipient mails and the sender's report, each read once it holds
    // its recipient and its text.
    const std::vector<std::string> to = {"c200@example.org", "c300@example.org", "c200user@example.org"};
    std::map<std::string, std::vector<std::string>> got;
    const auto holds = [&got](const std::string& address, const char* text) {
        return got.count(address) && got.at(address)[0].find(text) != std::string::npos;
    };
    ASSERT_TRUE(testsupport::waitUntil([&] {
        got = queuedByRecipient();
        return outbox->queued().size() == 4 && holds("news@reseller.example", "c300@example.org") &&
               std::all_of(to.begin(), to.end(), [&](const std::string& a) { return holds(a, "news at "); });
    })) << outbox->queued().size();
    for (const std::string& address : to) {
        ASSERT_EQ(got.count(address), 1u) << address;
        EXPECT_EQ(got.at(address).size(), 1u) << address;
        EXPECT_NE(got.at(address)[0].find("Subject: Monthly news"), std::string::npos);
        EXPECT_EQ(got.at(address)[0].find("###TS###"), std::string::npos) << "the time is filled in";
    }
    for (const char* stranger : {"c400@example.org", "c400user@example.org", "r100@example.org"})
        EXPECT_EQ(got.count(stranger), 0u) << stranger;
    ASSERT_EQ(got.count("news@reseller.example"), 1u);
    const std::string& report = got.at("news@reseller.example")[0];
    EXPECT_NE(report.find("[Report] Monthly news"), std::string::npos) << report;
    EXPECT_NE(report.find("c300@example.org"), std::string::npos) << report;
    EXPECT_TRUE(testsupport::waitUntil([&] { return count("SELECT COUNT(*) FROM MAILS WHERE M_STATUS=2") == 3; }));

    // Personal: one mail per customer row, the name and number filled in;
    // the whole subtree with the reseller's own record.
    Reply personal = call(kResellerKey, "POST", "/massmail?confirm=true",
                          bulk({{"allContractingParties", true}}, {{"includeResellerCust", true}},
                               "Hello ###NAME### (###CUSTOMERID###)"));
    ASSERT_EQ(personal.status, 200) << personal.body;
    EXPECT_EQ(personal.doc["data"]["recipients"], 3) << personal.body;
    const std::string queued = text("SELECT M_MESSAGE FROM MAILS WHERE M_STATUS=0 AND M_ID IN (SELECT MT_MAILID FROM "
                                    "MAILS_TO WHERE MT_TO='c300@example.org')");
    EXPECT_NE(queued.find("Hello C300 Ltd (C300)"), std::string::npos) << queued;
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS_TO WHERE MT_TO='r100@example.org'"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS_TO WHERE MT_TO LIKE 'c400%'"), 0u);
}

// A host whose sendmail cannot take the report (Postfix as the install
// script leaves it, without main.cf): every recipient's mail is queued and
// on record, and the answer says that only the report did not go, never a
// failure that would make the sender send everything again.
TEST_P(RestMassmail, AReportThatCannotGoLeavesTheQueuedMailsAndIsSaid)
{
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAIL_METHOD) VALUES (2, 'panel@reseller.example', 0)");
    setenv("MAIL_CONFIG", svc.path("/etc/no-postfix-here").c_str(), 1);
    Reply sent = call(kResellerKey, "POST", "/massmail?confirm=true", bulk({{"allContractingParties", true}}));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["data"], (json{{"recipients", 2}, {"sent", true}, {"reportSent", false}})) << sent.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS WHERE M_CUSTOMERID=2 AND M_STATUS=0"), 2u);
    EXPECT_EQ(text("SELECT LOG_DATA FROM LOG WHERE LOG_MODULEID=1 AND LOG_EVENTID=41 AND LOG_USERID=2"),
              "news@reseller.example, 2 recipients");
    EXPECT_TRUE(outbox->queued().empty());
}

// A stored address that would leave its header line is left out of a
// sending rather than written into a mail.
TEST_P(RestMassmail, AStoredAddressWithALineBreakIsLeftOut)
{
    std::string sink;
    smtpSettings(2, svc.startSmtpSink("", &sink), "panel@reseller.example");
    deliveryLoop();
    {
        auto s = conn->prepare("UPDATE CONTACTS SET CON_EMAIL=:1 WHERE CON_ID=204");
        s->bindString("c300@example.org\r\nBcc: all@example.net");
        s->execute();
    }
    Reply sent = call(kResellerKey, "POST", "/massmail?confirm=true", bulk({{"allContractingParties", true}}));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["data"]["recipients"], 1) << sent.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS_TO WHERE MT_TO LIKE '%all@example.net%'"), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS WHERE M_MESSAGE LIKE '%Bcc: all@example.net%'"), 0u);
}

TEST_P(RestMassmail, InputThatCouldLeaveItsHeaderLineOrTheFormIsRefused)
{
    const json test = {{"address", "carla@example.org"}};
    struct Bad {
        const char* what;
        json body;
        json detail;
    } bad[] = {
        {"line break in the subject", [&] { json b = bulk(test); b["subject"] = "News\r\nBcc: all@example.net"; return b; }(),
         json{{"subject", "Invalid input"}}},
        {"line break in the sender name", [&] { json b = bulk(test); b["senderName"] = "R100\nBcc: x@example.net"; return b; }(),
         json{{"senderName", "Invalid input"}}},
        {"line break in the sender address",
         [&] { json b = bulk(test); b["senderAddress"] = "news@reseller.example\r\nBcc: x@example.net"; return b; }(),
         json{{"senderAddress", "Invalid input"}}},
        {"line break in the test address", bulk({{"address", "carla@example.org\nBcc: x@example.net"}}),
         json{{"recipient", {{"address", "Invalid input"}}}}},
        {"no recipient at all", bulk(json::object()),
         json{{"recipient",
               {{"allOtherUsers", "Missing input"}, {"allContractingParties", "Missing input"}, {"address", "Missing input"}}}}},
        {"no filter", [&] { json b = bulk(test); b.erase("filter"); return b; }(), json{{"filter", "Missing input"}}},
        {"an unknown key", [&] { json b = bulk(test); b["recipient"]["bcc"] = "x@example.net"; return b; }(),
         json{{"recipient", {{"bcc", "Unexpected input"}}}}},
        {"a host id with a slash", bulk(test, {{"webserver", {"web1", "web/2", "we b3"}}}),
         json{{"filter", {{"webserver", "Invalid input (web/2)"}}}}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        Reply r = call(kResellerKey, "POST", "/massmail?confirm=true", b.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.doc["detail"], b.detail) << r.body;
    }
    for (const char* flag : {"confirm=1", "log=yes", "confirm=true%0a"}) {
        SCOPED_TRACE(flag);
        Reply r = call(kResellerKey, "POST", std::string("/massmail?") + flag, bulk(test));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_NE(r.detail().find("Invalid value for '"), std::string::npos) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS"), 0u);

    // The read bit shows the form; counting and sending need the create bit.
    const std::string readOnly = "resellerreadresellerreadreseller";
    addKey(2, 0, "reseller-read", readOnly, 2);
    EXPECT_EQ(get(readOnly, "/massmail").status, 200);
    EXPECT_EQ(call(readOnly, "POST", "/massmail", bulk({{"allContractingParties", true}})).status, 401);
    // A customer without the right has neither.
    EXPECT_EQ(get(kC200Key, "/massmail").status, 401);
    EXPECT_EQ(call(kC200Key, "POST", "/massmail", bulk({{"allContractingParties", true}})).status, 401);
}

// A test mail is answered when its SMTP transfer ends, with the dialogue
// when asked for; a server that never finishes gets the task's time-out.
TEST_P(RestMassmail, ATestMailIsAnsweredFromTheEndOfItsTransfer)
{
    std::string sink, refusingSink;
    const int port = svc.startSmtpSink("", &sink);
    const int refusing = svc.startSmtpSink("RCPT", &refusingSink);
    // The transfer runs on the server's loop, which the client turns while
    // it waits for the answer.
    cURLpp::init(nullptr, 3);
    cURLpp::init(&server->loop, 3);
    smtpSettings(1, port, "panel@provider.example");
    const json test = {{"address", "carla@example.org"}};
    const json mail = bulk(test, json::object(), "Hello ###NAME### at ###TS###");

    Reply counted = call(kAdminKey, "POST", "/massmail", mail);
    ASSERT_EQ(counted.status, 200) << counted.body;
    EXPECT_EQ(counted.doc["data"], (json{{"recipients", 1}, {"sent", false}}));

    Reply sent = call(kAdminKey, "POST", "/massmail?confirm=true&log=true", mail);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["success"], true) << sent.body;
    EXPECT_EQ(sent.doc["data"]["sent"], true) << sent.body;
    EXPECT_NE(sent.doc["data"].value("log", "").find("RCPT TO:<carla@example.org>"), std::string::npos) << sent.body;
    ASSERT_EQ(filesIn(sink), 1u) << "answered after the sink took the mail";
    const auto got = byRecipient(sink);
    ASSERT_EQ(got.count("carla@example.org"), 1u);
    EXPECT_NE(got.at("carla@example.org")[0].find("###NAME###"), std::string::npos) << "a test mail keeps its placeholders";

    Reply quiet = call(kAdminKey, "POST", "/massmail?confirm=true", mail);
    ASSERT_EQ(quiet.status, 200) << quiet.body;
    EXPECT_FALSE(quiet.doc["data"].contains("log")) << quiet.body;

    exec("UPDATE RESELLERS SET RES_SMTP_PORT=" + std::to_string(refusing) + " WHERE RES_CUSTOMERID=1");
    Reply refused = call(kAdminKey, "POST", "/massmail?confirm=true", mail);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["success"], false) << refused.body;
    EXPECT_EQ(refused.doc["data"], (json{{"sent", true}})) << refused.body;

    // A server that takes the connection and never greets: the parked
    // request ends with the task's time-out (shortened here).
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    exec("UPDATE RESELLERS SET RES_SMTP_PORT=" + std::to_string(ntohs(a.sin_port)) + " WHERE RES_CUSTOMERID=1");
    QvcpHttpStorage::setTimeout(1);
    Reply late = call(kAdminKey, "POST", "/massmail?confirm=true", mail);
    EXPECT_EQ(late.status, 408) << late.body;
    EXPECT_EQ(late.detail(), "Backend request timed out") << late.body;
    ::close(silent);
}

// Through the sendmail program a test mail is handed over before the
// answer, which says so at once.
TEST_P(RestMassmail, ATestMailBySendmailIsAnsweredAtOnce)
{
    exec("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAIL_METHOD) VALUES (2, 'panel@reseller.example', 0)");
    Reply r = call(kResellerKey, "POST", "/massmail?confirm=true&log=true", bulk({{"address", "carla@example.org"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.doc["data"], (json{{"recipients", 1}, {"sent", true}})) << r.body;
    const std::vector<std::string> queued = outbox->queued();
    ASSERT_EQ(queued.size(), 1u);
    const std::string shown = outbox->show(queued[0]);
    EXPECT_NE(shown.find("recipient: carla@example.org"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Monthly news"), std::string::npos) << shown;
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS"), 0u) << "a test mail does not go through the spool";
}

// A reseller's test mail through a server it named on another host, with
// the log asked for: the verdict and the code of each reply, nothing the
// server wrote (banner, greeting, queue id). The administrator's test mail
// through the same server carries the dialogue.
TEST_P(RestMassmail, AResellersTestMailLogIsTheReplyCodesOnly)
{
    std::unique_ptr<outsidesmtp::OutsideSmtp> outside;
    try {
        outside = std::make_unique<outsidesmtp::OutsideSmtp>(svc, 2525);
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    cURLpp::init(nullptr, 3);
    cURLpp::init(&server->loop, 3);
    const json mail = bulk({{"address", "carla@example.org"}});
    smtpSettings(2, outside->port(), "panel@reseller.example", outsidesmtp::OutsideSmtp::sinkAddress);
    Reply sent =
        outside->exchangeFrom(*server, requestText(kResellerKey, "POST", "/massmail?confirm=true&log=true", mail));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["success"], true) << sent.body;
    const json& data = sent.doc["data"];
    ASSERT_TRUE(data["codes"].is_array()) << sent.body;
    ASSERT_GE(data["codes"].size(), 6u) << sent.body;
    EXPECT_EQ(std::vector<int>(data["codes"].begin(), data["codes"].begin() + 6),
              (std::vector<int>{220, 250, 250, 250, 354, 250}))
        << sent.body;
    EXPECT_EQ(data.size(), 2u) << "sent and codes: " << sent.body;
    for (const char* text : {"ESMTP", "queued", "RCPT", "carla@"})
        EXPECT_EQ(sent.body.find(text), std::string::npos) << text << ": " << sent.body;
    EXPECT_EQ(filesIn(outside->dumpDir()), 1u) << "answered after the server took the mail";

    smtpSettings(1, outside->port(), "panel@provider.example", outsidesmtp::OutsideSmtp::sinkAddress);
    Reply admin =
        outside->exchangeFrom(*server, requestText(kAdminKey, "POST", "/massmail?confirm=true&log=true", mail));
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_NE(admin.doc["data"].value("log", "").find("ESMTP"), std::string::npos) << admin.body;
    EXPECT_FALSE(admin.doc["data"].contains("codes")) << admin.body;
}

// A reseller's test mail cannot make the panel connect to its own host.
TEST_P(RestMassmail, AResellersTestMailReachesNoAddressOfThePanelsHost)
{
    std::string sink;
    smtpSettings(2, svc.startSmtpSink("", &sink), "panel@reseller.example");
    Reply r = call(kResellerKey, "POST", "/massmail?confirm=true", bulk({{"address", "carla@example.org"}}));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.doc["detail"], (json{{"smtp", {{"server", "Address not allowed"}}}})) << r.body;
    EXPECT_EQ(filesIn(sink), 0u);
}

// The spool hands over no more of a customer's mails in a minute than the
// setting allows; the rest stay queued for the next minute's pass.
TEST_P(RestMassmail, TheSpoolsPaceBoundsAMassMail)
{
    std::ofstream(svc.path("/quintovale.conf"), std::ios::app) << "spool_mails_per_minute = 2\n";
    ASSERT_TRUE(Configuration::load(svc.path("/quintovale.conf"), ConfigItems::mainProgram(), false))
        << Configuration::getLastError();
    sendmailSettings(2, "panel@reseller.example");
    deliveryLoop();
    Reply sent = call(kResellerKey, "POST", "/massmail?confirm=true",
                      bulk({{"allContractingParties", true}, {"allOtherUsers", true}}));
    ASSERT_EQ(sent.status, 200) << sent.body;
    ASSERT_EQ(sent.doc["data"]["recipients"], 3);
    // The report went straight to the program, not through the spool.
    ASSERT_EQ(outbox->queued().size(), 1u);

    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return count("SELECT COUNT(*) FROM MAILS WHERE M_STATUS=2") == 2; }));
    MailSpooler::flush(queue.get());
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS WHERE M_STATUS=0"), 1u) << "a second pass in the same minute waits";
    EXPECT_EQ(outbox->queued().size(), 3u);

    // Another customer's mails have a minute of their own.
    sendmailSettings(1, "panel@provider.example");
    Reply admin = call(kAdminKey, "POST", "/massmail?confirm=true", bulk({{"allContractingParties", true}}));
    ASSERT_EQ(admin.status, 200) << admin.body;
    MailSpooler::flush(queue.get());
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return count("SELECT COUNT(*) FROM MAILS WHERE M_CUSTOMERID=1 AND M_STATUS=2") ==
               count("SELECT COUNT(*) FROM MAILS WHERE M_CUSTOMERID=1");
    }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM MAILS WHERE M_CUSTOMERID=2 AND M_STATUS=0"), 1u);
}

QV_SESSION_BACKENDS(RestMassmail);

} // namespace massmail_test
