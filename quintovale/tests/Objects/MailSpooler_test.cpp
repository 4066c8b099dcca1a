// The mail spool on both database backends, delivering to Postfix's
// smtp-sink over loopback: what a stored mail becomes, the per-host
// connection limit and the passes that drain the queue after it, refused
// mails, mails cut off by a stop of the panel, and senders without settings.

#include "PanelMailFixture.h"

#include "common/Crypt.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <filesystem>
#include <future>

using json = nlohmann::json;
using panelmailtest::PanelMailDb;

namespace {

class MailSpool : public PanelMailDb {
protected:
    void SetUp() override
    {
        PanelMailDb::SetUp();
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
                     backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
                     QV_DB_DRIVER_BUILD_DIR);
        queue = std::make_unique<QvServerJobQueue>(&lt.loop, 1, 1, 1);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        cURLpp::init(nullptr, 3);
        cURLpp::init(&lt.loop, 3);
    }
    void TearDown() override
    {
        queue.reset();
        cURLpp::cleanup();
        DbPool::cleanup();
        PanelMailDb::TearDown();
    }

    // Reseller 2 delivers by SMTP to the port, optionally as a login.
    void smtpSettings(int port, const std::string& host = "127.0.0.1")
    {
        reseller(2, "RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT",
                 "'panel@reseller.example', 1, '" + host + "', " + std::to_string(port));
    }

    // One HTML mail of reseller 2 to the recipients, stored in the spool.
    uint64_t spool(const std::list<std::string>& to, const std::string& subject = "Monthly news")
    {
        HtmlMail mail(*conn, 2);
        mail.setFrom("news@reseller.example", "R100 News");
        for (const std::string& address : to)
            mail.addTo(address, "");
        mail.setSubject(subject);
        mail.render("# News\nAll is well.");
        MailSpooler spooler(*conn, 2);
        mail.send(spooler);
        return number("SELECT MAX(M_ID) FROM MAILS");
    }

    uint64_t status(uint64_t id) { return number("SELECT M_STATUS FROM MAILS WHERE M_ID=" + std::to_string(id)); }
    uint64_t countWhere(const std::string& where) { return number("SELECT COUNT(*) FROM MAILS WHERE " + where); }

    static size_t filesIn(const std::string& dir)
    {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            (void)e;
            ++n;
        }
        return n;
    }

    panelmailtest::MailLoop lt;
    std::unique_ptr<QvServerJobQueue> queue;
    RealService svc;
};

size_t spoolLinesWith(const testsupport::CaptureChannel& log, const std::string& part, Log::level_t level)
{
    size_t n = 0;
    for (const auto& [l, text] : log.got)
        if (l == level && text.find(part) != std::string::npos)
            ++n;
    return n;
}

} // namespace

TEST_P(MailSpool, AMailToThreeRecipientsIsDeliveredOnceAndItsRowKeepsTheOutcome)
{
    std::string sink;
    smtpSettings(svc.startSmtpSink("", &sink));
    // A recipient named twice is stored and mailed once.
    const uint64_t id = spool({"a@example.org", "b@example.org", "c@example.org", "b@example.org"});
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILS_TO WHERE MT_MAILID=" + std::to_string(id)), 3u);
    EXPECT_EQ(status(id), 0u);
    EXPECT_EQ(text("SELECT M_FROM FROM MAILS WHERE M_ID=" + std::to_string(id)), "news@reseller.example");
    EXPECT_NE(text("SELECT M_MESSAGE FROM MAILS WHERE M_ID=" + std::to_string(id)).find("Subject: Monthly news"),
              std::string::npos);

    MailSpooler::flushAsync(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(id) == 2; })) << status(id);
    EXPECT_NE(text("SELECT M_SENT FROM MAILS WHERE M_ID=" + std::to_string(id)), "<null>");
    // The message is dropped once sent; the column holds no NULL.
    EXPECT_EQ(text("SELECT M_MESSAGE FROM MAILS WHERE M_ID=" + std::to_string(id)), "");
    const std::string transcript = text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(id));
    EXPECT_NE(transcript.find("<< 250"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(">> RCPT TO:<c@example.org>"), std::string::npos) << transcript;

    ASSERT_EQ(filesIn(sink), 1u);
    const std::string dump = testsupport::readFile(std::filesystem::directory_iterator(sink)->path());
    for (const char* rcpt : {"a@example.org", "b@example.org", "c@example.org"})
        EXPECT_NE(dump.find(rcpt), std::string::npos) << rcpt << "\n" << dump;
    const size_t body = dump.find("From: ");
    ASSERT_NE(body, std::string::npos) << dump;
    const json parsed = panelmailtest::parseMail(dump.substr(body), dir.path());
    EXPECT_EQ(parsed["type"], "multipart/mixed") << parsed.dump();
    EXPECT_TRUE(parsed["defects"].empty()) << parsed.dump();

    // Sent mails are not sent again.
    MailSpooler::flush(queue.get());
    EXPECT_EQ(status(id), 2u);
}

TEST_P(MailSpool, AMailTheServerRefusesIsFailedWithItsTranscriptAndNotRetried)
{
    std::string sink;
    smtpSettings(svc.startSmtpSink("RCPT", &sink));
    const uint64_t id = spool({"a@example.org"});
    testsupport::CaptureChannel log(Log::DEBUG);
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(id) == 3; })) << status(id);
    EXPECT_EQ(text("SELECT M_SENT FROM MAILS WHERE M_ID=" + std::to_string(id)), "<null>");
    EXPECT_EQ(text("SELECT M_MESSAGE FROM MAILS WHERE M_ID=" + std::to_string(id)), "");
    EXPECT_NE(text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(id)).find("<< 5"), std::string::npos);
    EXPECT_TRUE(testsupport::waitUntil([&] { return spoolLinesWith(log, "Error while sending mail: 5", Log::ERR) == 1; }));
    MailSpooler::flush(queue.get());
    EXPECT_EQ(status(id), 3u);
    EXPECT_EQ(filesIn(sink), 0u);

    // A server that is not there at all: the transfer fails alike.
    exec("UPDATE RESELLERS SET RES_SMTP_PORT=" + std::to_string(testsupport::freePort()));
    const uint64_t second = spool({"b@example.org"});
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(second) == 3; })) << status(second);
}

TEST_P(MailSpool, TheLoginNeverTravelsInTheClearNorReachesALogLine)
{
    // smtp-sink offers AUTH PLAIN and LOGIN without TLS: a server that asks
    // for the reseller's login in the clear.
    std::string sink;
    smtpSettings(svc.startSmtpSink("", &sink));
    const std::string password = "Relay-S3cret!";
    exec("UPDATE RESELLERS SET RES_SMTP_USER='relayuser', RES_SMTP_PASSWORD='" + Crypt::encrypt(password) +
         "' WHERE RES_CUSTOMERID=2");
    const uint64_t id = spool({"a@example.org"});
    testsupport::CaptureChannel log(Log::DEBUG);
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(id) == 3; })) << status(id);
    EXPECT_EQ(filesIn(sink), 0u);
    const std::string transcript = text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(id));
    EXPECT_NE(transcript.find("<< 250"), std::string::npos) << transcript;
    // PLAIN and LOGIN carry the password in Base64.
    const std::string secrets[] = {password, Base64::encode(password), Base64::encode(std::string("\0relayuser\0", 11) +
                                                                                      password)};
    for (const std::string& secret : secrets) {
        EXPECT_EQ(transcript.find(secret), std::string::npos) << transcript;
        for (const auto& [level, line] : log.got)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(transcript.find(">> AUTH"), std::string::npos) << transcript;
}

TEST_P(MailSpool, TheHostLimitHandsOverThreeAndTheCompletionsDrainTheRest)
{
    std::string sink;
    smtpSettings(svc.startSmtpSink("", &sink));
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(spool({"r" + std::to_string(i) + "@example.org"}));
    // Stored a day before the others: it goes among the first.
    exec("UPDATE MAILS SET M_CREATED='2020-01-01 00:00:00' WHERE M_ID=" + std::to_string(ids[4]));
    // One worker, held until the first pass has been looked at: the
    // completions' own passes wait behind it.
    queue.reset();
    queue = std::make_unique<QvServerJobQueue>(&lt.loop, 1, 1, 1);
    queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    queue->push(Payload(PlainJob([opened] { opened.wait(); })));
    testsupport::CaptureChannel log(Log::DEBUG);
    MailSpooler::flush(queue.get());
    EXPECT_EQ(countWhere("M_STATUS=0"), 2u);
    EXPECT_EQ(spoolLinesWith(log, "Limit Reached SMTP: Maximum concurrent connections reached for SMTP host 127.0.0.1",
                        Log::DEBUG),
              1u);
    // The oldest first: the two left are the last stored but the back-dated.
    EXPECT_NE(status(ids[4]), 0u);
    EXPECT_EQ(status(ids[2]), 0u);
    EXPECT_EQ(status(ids[3]), 0u);
    gate.set_value();
    // No timer: the completions' own passes send the rest.
    ASSERT_TRUE(testsupport::waitUntil([&] { return countWhere("M_STATUS=2") == 5; }))
        << countWhere("M_STATUS=2");
    EXPECT_EQ(filesIn(sink), 5u);
}

TEST_P(MailSpool, TheSendmailProgramTakesAMailStraightToSentAndAFailureKeepsItQueued)
{
    const std::string conf = svc.postfixQueue();
    reseller(2, "RES_MAILSENDER", "'panel@reseller.example'");
    const uint64_t id = spool({"a@example.org", "b@example.org"});
    // Without its configuration the program refuses the mail: it waits.
    setenv("MAIL_CONFIG", dir.file("no-such-config").c_str(), 1);
    testsupport::CaptureChannel log(Log::DEBUG);
    MailSpooler::flush(queue.get());
    EXPECT_EQ(status(id), 0u);
    EXPECT_EQ(spoolLinesWith(log, "Exception while sending email: ", Log::ERR), 1u);

    setenv("MAIL_CONFIG", conf.c_str(), 1);
    MailSpooler::flush(queue.get());
    unsetenv("MAIL_CONFIG");
    EXPECT_EQ(status(id), 2u);
    // Handed to the program, not sent by the panel: the message stays.
    EXPECT_NE(text("SELECT M_MESSAGE FROM MAILS WHERE M_ID=" + std::to_string(id)).find("Subject: Monthly news"),
              std::string::npos);
    EXPECT_EQ(text("SELECT M_SENT FROM MAILS WHERE M_ID=" + std::to_string(id)), "<null>");
    std::vector<std::string> queued;
    for (const auto& e : std::filesystem::directory_iterator(svc.path("/var/spool/postfix/maildrop")))
        queued.push_back(e.path());
    ASSERT_EQ(queued.size(), 1u);
    testsupport::RunResult shown =
        testsupport::run({"/usr/bin/env", "MAIL_CONFIG=" + conf, "/usr/sbin/postcat", queued[0]});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find("sender: news@reseller.example"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Subject: Monthly news"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("recipient: b@example.org"), std::string::npos) << shown.out;
}

TEST_P(MailSpool, TransfersCutOffByAStopAreSentAgainAndSendersWithoutSettingsWait)
{
    std::string sink;
    smtpSettings(svc.startSmtpSink("", &sink));
    const uint64_t cut = spool({"a@example.org"});
    exec("UPDATE MAILS SET M_STATUS=1 WHERE M_ID=" + std::to_string(cut));
    // Customer 3 has no settings row: its mail has nobody to send it.
    exec("INSERT INTO MAILS (M_CUSTOMERID, M_CREATED, M_MESSAGE, M_STATUS) VALUES (3, '2024-01-01 00:00:00', "
         "'Subject: x', 0)");
    const uint64_t orphan = number("SELECT MAX(M_ID) FROM MAILS");
    MailSpooler::flush(queue.get());
    EXPECT_EQ(status(cut), 1u);

    MailSpooler::resetWorkingStatus(*conn);
    EXPECT_EQ(status(cut), 0u);
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(cut) == 2; })) << status(cut);
    EXPECT_EQ(status(orphan), 0u);
}

TEST_P(MailSpool, AMailWhoseRecipientsCannotAllBeStoredIsTakenOutAgain)
{
    std::string tooLong(300, 'x');
    tooLong += "@example.org";
    MailSpooler spooler(*conn, 2);
    // Refused before anything is stored, on either backend (MariaDB without
    // strict mode would store another, cut address).
    EXPECT_THROW(spooler.send("news@reseller.example", {"a@example.org", tooLong}, "Subject: x\r\n\r\nx"),
                 std::invalid_argument);
    EXPECT_THROW(spooler.send(tooLong, {"a@example.org"}, "Subject: x\r\n\r\nx"), std::invalid_argument);
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILS"), 0u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM MAILS_TO"), 0u);
    // An empty sender is stored as none: the reseller's default applies.
    spooler.send("", {"a@example.org"}, "Subject: x\r\n\r\nx");
    EXPECT_EQ(text("SELECT M_FROM FROM MAILS"), "<null>");
}

QV_ON_BOTH_BACKENDS(MailSpool);
