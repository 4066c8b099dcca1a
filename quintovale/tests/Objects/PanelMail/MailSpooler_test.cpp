// The mail spool on both database backends, delivering to Postfix's
// smtp-sink over loopback: what a stored mail becomes, the per-host
// connection limit and the passes that drain the queue after it, refused
// mails, mails cut off by a stop of the panel, and senders without settings.
// A scripted SMTP peer shows how the queued mails share connections: how
// many a connection carries, a refused mail among accepted ones, and a
// connection that breaks off in the middle.

#include "MailQueueFixture.h"

#include "common/Crypt.h"
#include "main/ConfigItems.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using json = nlohmann::json;
using panelmailtest::MailQueueDb;

namespace {

class MailSpool : public MailQueueDb {
protected:
    // Whose mails the spool sends here: the provider's, whose relay may
    // listen on loopback (a reseller's may not: PanelSmtp_test.cpp).
    static constexpr uint64_t kSender = 1;

    // The sender delivers by SMTP to the port, optionally as a login.
    void smtpSettings(int port, const std::string& host = "127.0.0.1")
    {
        reseller(kSender, "RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT",
                 "'panel@reseller.example', 1, '" + host + "', " + std::to_string(port));
    }

    // One HTML mail of the sender to the recipients, stored in the spool.
    uint64_t spool(const std::list<std::string>& to, const std::string& subject = "Monthly news")
    {
        HtmlMail mail(*conn, kSender);
        mail.setFrom("news@reseller.example", "R100 News");
        for (const std::string& address : to)
            mail.addTo(address, "");
        mail.setSubject(subject);
        mail.render("# News\nAll is well.");
        MailSpooler spooler(*conn, kSender);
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

    RealService svc;
};

// Answers like a plain SMTP server and writes what happened to the events
// file, a line each: "connect N", "mail N <recipients>" for an accepted mail
// (written before its 250), "quit N". Refuses the RCPT of the addresses
// given after --refuse (550). With --drop-at K it closes the connection
// without a reply when the K-th MAIL FROM arrives, and takes no connection
// after that. With --hold-until FILE it writes "held N" at the end of each
// mail's data and gives its 250 only once FILE exists.
const char* const kSessionPeer = R"PY(
import argparse, asyncio, os
ap = argparse.ArgumentParser()
ap.add_argument('port', type=int)
ap.add_argument('events')
ap.add_argument('--refuse', action='append', default=[])
ap.add_argument('--drop-at', type=int, default=0)
ap.add_argument('--hold-until', default='')
args = ap.parse_args()
state = {'connections': 0, 'mails': 0}
server = None
def event(text):
    with open(args.events, 'a') as f:
        f.write(text + '\n')
async def client(reader, writer):
    state['connections'] += 1
    n = state['connections']
    event('connect %d' % n)
    writer.write(b'220 peer ESMTP\r\n')
    rcpts = []
    while True:
        line = await reader.readline()
        if not line:
            break
        text = line.decode(errors='replace').strip()
        verb = text[:4].upper()
        if verb in ('EHLO', 'HELO'):
            writer.write(b'250-peer\r\n250 8BITMIME\r\n')
        elif verb == 'MAIL':
            state['mails'] += 1
            if args.drop_at and state['mails'] == args.drop_at:
                server.close()
                writer.transport.abort()
                return
            rcpts = []
            writer.write(b'250 ok\r\n')
        elif verb == 'RCPT':
            rcpt = text.split(':', 1)[1].strip().strip('<>')
            if rcpt in args.refuse:
                writer.write(b'550 5.1.1 no such user\r\n')
            else:
                rcpts.append(rcpt)
                writer.write(b'250 ok\r\n')
        elif verb == 'DATA':
            writer.write(b'354 go\r\n')
            await writer.drain()
            while True:
                data = await reader.readline()
                if data in (b'.\r\n', b''):
                    break
            if not data:
                break
            if args.hold_until:
                event('held %d' % n)
                while not os.path.exists(args.hold_until):
                    await asyncio.sleep(0.02)
            event('mail %d %s' % (n, ','.join(rcpts)))
            writer.write(b'250 queued\r\n')
        elif verb == 'QUIT':
            event('quit %d' % n)
            writer.write(b'221 bye\r\n')
            await writer.drain()
            break
        else:
            writer.write(b'250 ok\r\n')
        await writer.drain()
    writer.close()
async def main():
    global server
    server = await asyncio.start_server(client, '127.0.0.1', args.port)
    event('ready')
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The peer above as a child process on a port of its own.
class SessionPeer {
public:
    SessionPeer(const testsupport::TempDir& dir, const std::vector<std::string>& options,
                const std::string& name = "peer")
        : events(dir.file(name + "-events.log"))
        , port(testsupport::freePort())
    {
        const std::string script = dir.file(name + ".py");
        std::ofstream(script) << kSessionPeer;
        std::vector<std::string> args = {"/usr/bin/python3", script, std::to_string(port), events};
        args.insert(args.end(), options.begin(), options.end());
        _pid = ::fork();
        if (_pid == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        // It writes its first line once it listens.
        up = testsupport::waitUntil([&] { return std::filesystem::exists(events); }, 30.0);
    }
    ~SessionPeer()
    {
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(testsupport::readFile(events));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Each accepted mail's recipients, by the connection (numbered from 1)
    // that carried it.
    std::map<int, std::vector<std::string>> mailsByConnection() const
    {
        std::map<int, std::vector<std::string>> out;
        for (const std::string& line : lines()) {
            std::istringstream words(line);
            std::string kind, rcpts;
            int n = 0;
            words >> kind >> n >> rcpts;
            if (kind == "mail")
                out[n].push_back(rcpts);
        }
        return out;
    }
    size_t count(const std::string& kind) const
    {
        size_t n = 0;
        for (const std::string& line : lines())
            n += line.rfind(kind + " ", 0) == 0;
        return n;
    }

    std::string events;
    int port;
    bool up = false;

private:
    pid_t _pid = -1;
};

size_t spoolLinesWith(const testsupport::CaptureChannel& log, const std::string& part, Log::level_t level)
{
    size_t n = 0;
    for (const auto& [l, text] : log.lines())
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

    // A server that is not there at all refuses nothing: the mail waits
    // for a later try with the reason, and a pass right after leaves it.
    exec("UPDATE RESELLERS SET RES_SMTP_PORT=" + std::to_string(testsupport::freePort()));
    const uint64_t second = spool({"b@example.org"});
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return status(second) == 0 && !text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(second)).empty();
    })) << status(second);
    MailSpooler::flush(queue.get());
    EXPECT_EQ(status(second), 0u);
    EXPECT_NE(text("SELECT M_MESSAGE FROM MAILS WHERE M_ID=" + std::to_string(second)).find("Subject: Monthly news"),
              std::string::npos);
}

TEST_P(MailSpool, TheLoginNeverTravelsInTheClearNorReachesALogLine)
{
    // smtp-sink offers AUTH PLAIN and LOGIN without TLS: a server that asks
    // for the reseller's login in the clear.
    std::string sink;
    smtpSettings(svc.startSmtpSink("", &sink));
    const std::string password = "Relay-S3cret!";
    exec("UPDATE RESELLERS SET RES_SMTP_USER='relayuser', RES_SMTP_PASSWORD='" + Crypt::encrypt(password) +
         "' WHERE RES_CUSTOMERID=" + std::to_string(kSender));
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
        for (const auto& [level, line] : log.lines())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(transcript.find(">> AUTH"), std::string::npos) << transcript;
}

TEST_P(MailSpool, TheHostLimitHandsOverThreeAndTheCompletionsDrainTheRest)
{
    // A mail per connection: the host's three connections take three.
    std::ofstream(dir.file("quintovale.conf"), std::ios::app) << "spool_mails_per_connection = 1\n";
    ASSERT_TRUE(Configuration::load(dir.file("quintovale.conf"), ConfigItems::mainProgram(), false))
        << Configuration::getLastError();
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
    reseller(kSender, "RES_MAILSENDER", "'panel@reseller.example'");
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

// The program took the mail while another writer holds its row: the mark
// runs again once the writer let go, and the next pass hands nothing over a
// second time.
TEST_P(MailSpool, AMailTheProgramTookIsMarkedByARunAgainAndNotHandedOverTwice)
{
    const std::string conf = svc.postfixQueue();
    reseller(kSender, "RES_MAILSENDER", "'panel@reseller.example'");
    const uint64_t id = spool({"a@example.org"});
    testsupport::CaptureChannel log(Log::DEBUG);
    setenv("MAIL_CONFIG", conf.c_str(), 1);
    holdUntilRunAgain(
        log, "booking of a mail handed",
        [id](DB::Connection& c) { c.exec(("UPDATE MAILS SET M_LOG='held' WHERE M_ID=" + std::to_string(id)).c_str()); },
        [&] { MailSpooler::flush(queue.get()); });
    MailSpooler::flush(queue.get());
    unsetenv("MAIL_CONFIG");
    EXPECT_EQ(spoolLinesWith(log, "Database conflict in booking of a mail handed", Log::DEBUG), 1u)
        << "the mark never met the held row";
    EXPECT_EQ(status(id), 2u);
    EXPECT_EQ(filesIn(svc.path("/var/spool/postfix/maildrop")), 1u);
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
    MailSpooler spooler(*conn, kSender);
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

// Mails for the same server share connections of at most a hundred; each
// connection ends with QUIT, and every mail is taken once.
TEST_P(MailSpool, QueuedMailsShareConnectionsOfAHundredMails)
{
    std::ofstream(dir.file("quintovale.conf"), std::ios::app) << "spool_mails_per_minute = 0\n";
    ASSERT_TRUE(Configuration::load(dir.file("quintovale.conf"), ConfigItems::mainProgram(), false))
        << Configuration::getLastError();
    SessionPeer peer(dir, {});
    ASSERT_TRUE(peer.up);
    smtpSettings(peer.port);
    std::set<std::string> expected;
    MailSpooler spooler(*conn, kSender);
    for (int i = 0; i < 250; ++i) {
        const std::string rcpt = "r" + std::to_string(i) + "@example.org";
        expected.insert(rcpt);
        spooler.send("news@reseller.example", {rcpt}, "Subject: news " + std::to_string(i) + "\r\n\r\nAll well.\r\n");
    }
    MailSpooler::flushAsync(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return countWhere("M_STATUS=2") == 250; }, 60.0))
        << countWhere("M_STATUS=2");
    ASSERT_TRUE(testsupport::waitUntil([&] { return peer.count("quit") == 3; })) << peer.count("quit");
    EXPECT_EQ(peer.count("connect"), 3u);
    std::vector<size_t> sizes;
    std::multiset<std::string> taken;
    for (const auto& [n, mails] : peer.mailsByConnection()) {
        sizes.push_back(mails.size());
        taken.insert(mails.begin(), mails.end());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 100, 100}));
    EXPECT_EQ(taken, std::multiset<std::string>(expected.begin(), expected.end()));
    // Each row has its own part of the dialogue.
    const std::string last = text("SELECT M_LOG FROM MAILS WHERE M_ID=(SELECT MAX(M_ID) FROM MAILS)");
    EXPECT_NE(last.find(">> RCPT TO:<r249@example.org>"), std::string::npos) << last;
    EXPECT_EQ(last.find("r248@example.org"), std::string::npos) << last;
}

// A refused mail among others: it alone is marked refused, the ones after
// it still go out, and nothing waits in the queue.
TEST_P(MailSpool, ARefusedRecipientFailsItsMailAloneInASharedConnection)
{
    SessionPeer peer(dir, {"--refuse", "r2@example.org"});
    ASSERT_TRUE(peer.up);
    smtpSettings(peer.port);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(spool({"r" + std::to_string(i) + "@example.org"}));
    testsupport::CaptureChannel log(Log::DEBUG);
    MailSpooler::flushAsync(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return countWhere("M_STATUS IN (2, 3)") == 5; }))
        << countWhere("M_STATUS IN (2, 3)");
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(status(ids[i]), i == 2 ? 3u : 2u) << i;
    const std::string refused = text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(ids[2]));
    EXPECT_NE(refused.find("<< 550 5.1.1 no such user"), std::string::npos) << refused;
    EXPECT_EQ(text("SELECT M_SENT FROM MAILS WHERE M_ID=" + std::to_string(ids[2])), "<null>");
    EXPECT_EQ(spoolLinesWith(log, "Error while sending mail: 550", Log::ERR), 1u);
    std::multiset<std::string> taken;
    for (const auto& [n, mails] : peer.mailsByConnection())
        taken.insert(mails.begin(), mails.end());
    EXPECT_EQ(taken, (std::multiset<std::string>{"r0@example.org", "r1@example.org", "r3@example.org",
                                                 "r4@example.org"}));
    MailSpooler::flush(queue.get());
    EXPECT_EQ(status(ids[2]), 3u) << "a refused mail is not tried again";
}

// The server has taken the mail while another writer holds its row (past
// the lock wait on InnoDB, SQLite's write lock past the busy time-out): the
// outcome's booking runs again once the writer let go. Given up, the mail
// would stay "in transfer" and go out a second time after the next start.
TEST_P(MailSpool, AnOutcomeWhoseBookingWasGivenUpIsStoredByItsRunAgain)
{
    const std::string release = dir.file("release");
    SessionPeer peer(dir, {"--hold-until", release});
    ASSERT_TRUE(peer.up);
    smtpSettings(peer.port);
    const uint64_t id = spool({"r0@example.org"});
    testsupport::CaptureChannel log(Log::DEBUG);
    MailSpooler::flushAsync(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return peer.count("held") == 1; }, 30.0)) << status(id);
    EXPECT_EQ(status(id), 1u);
    {
        std::unique_ptr<DB::Connection> holder(backend->connect(*driver));
        DB::Transaction held(*holder);
        holder->exec(("UPDATE MAILS SET M_LOG='held' WHERE M_ID=" + std::to_string(id)).c_str());
        std::ofstream(release) << "go\n";
        // Until the booking's first run was given up, or the booking gave
        // up for good.
        testsupport::waitUntil(
            [&] {
                return spoolLinesWith(log, "Database conflict in booking of a mail session", Log::DEBUG) > 0 ||
                       spoolLinesWith(log, "DBException while sending email", Log::ERR) > 0;
            },
            60.0);
        EXPECT_EQ(spoolLinesWith(log, "Database conflict in booking of a mail session", Log::DEBUG), 1u)
            << "the booking never met the held row";
        held.rollback();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(id) == 2; }, 30.0)) << status(id);
    EXPECT_NE(text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(id)).find("<< 250 queued"),
              std::string::npos);
    MailSpooler::flush(queue.get());
    EXPECT_EQ(peer.count("mail"), 1u);
}

// The server breaks the connection off at the fourth mail: the three it
// took are sent and stay sent, the fourth and those after it wait in the
// queue with the reason, and the next pass within the delay leaves them.
TEST_P(MailSpool, AConnectionThatBreaksOffLeavesExactlyTheMailsNotTakenQueued)
{
    SessionPeer peer(dir, {"--drop-at", "4"});
    ASSERT_TRUE(peer.up);
    smtpSettings(peer.port);
    std::vector<uint64_t> ids;
    for (int i = 0; i < 7; ++i)
        ids.push_back(spool({"r" + std::to_string(i) + "@example.org"}));
    MailSpooler::flushAsync(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return countWhere("M_STATUS=1") == 0 && countWhere("M_STATUS=2") == 3; }))
        << countWhere("M_STATUS=1") << " " << countWhere("M_STATUS=2");
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(status(ids[i]), i < 3 ? 2u : 0u) << i;
    // Kept for the retry: the message, and why it did not go.
    const std::string why = text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(ids[3]));
    EXPECT_FALSE(why.empty());
    EXPECT_NE(text("SELECT M_MESSAGE FROM MAILS WHERE M_ID=" + std::to_string(ids[5])).find("Subject: Monthly news"),
              std::string::npos);
    EXPECT_NE(text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(ids[5])).find("connection failed"),
              std::string::npos);
    MailSpooler::flush(queue.get());
    EXPECT_EQ(countWhere("M_STATUS=0"), 4u);
    std::multiset<std::string> taken;
    for (const auto& [n, mails] : peer.mailsByConnection())
        taken.insert(mails.begin(), mails.end());
    EXPECT_EQ(taken, (std::multiset<std::string>{"r0@example.org", "r1@example.org", "r2@example.org"}));

    // Once the delay is over they go out, and only they.
    SessionPeer second(dir, {}, "second");
    ASSERT_TRUE(second.up);
    exec("UPDATE RESELLERS SET RES_SMTP_PORT=" + std::to_string(second.port));
    MailSpooler::resetPace();
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return countWhere("M_STATUS=2") == 7; })) << countWhere("M_STATUS=2");
    taken.clear();
    for (const auto& [n, mails] : second.mailsByConnection())
        taken.insert(mails.begin(), mails.end());
    EXPECT_EQ(taken, (std::multiset<std::string>{"r3@example.org", "r4@example.org", "r5@example.org",
                                                 "r6@example.org"}));
}

// An envelope address that would write SMTP commands of its own is refused
// before the connection; the mails behind it still go out.
TEST_P(MailSpool, AnEnvelopeNoCommandCanCarryIsRefusedAndTheQueueGoesOn)
{
    std::string sink;
    smtpSettings(svc.startSmtpSink("", &sink));
    MailSpooler spooler(*conn, kSender);
    spooler.send("news@reseller.example", {"a@example.org>\r\nRCPT TO:<b@example.org"}, "Subject: x\r\n\r\nx\r\n");
    const uint64_t bad = number("SELECT MAX(M_ID) FROM MAILS");
    const uint64_t good = spool({"c@example.org"});
    MailSpooler::flush(queue.get());
    ASSERT_TRUE(testsupport::waitUntil([&] { return status(good) == 2; })) << status(good);
    EXPECT_EQ(status(bad), 3u);
    EXPECT_NE(text("SELECT M_LOG FROM MAILS WHERE M_ID=" + std::to_string(bad)).find("Invalid character"),
              std::string::npos);
    ASSERT_EQ(filesIn(sink), 1u);
    const std::string dump = testsupport::readFile(std::filesystem::directory_iterator(sink)->path());
    EXPECT_EQ(dump.find("b@example.org"), std::string::npos) << dump;
}

QV_ON_BOTH_BACKENDS(MailSpool);
