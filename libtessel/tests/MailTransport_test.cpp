// Mail transports: a fake sendmail program that records its arguments and
// input, and a scripted SMTP peer on loopback with STARTTLS, implicit TLS,
// AUTH LOGIN and PLAIN and rejected recipients.

#include "httpclient/Peers.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Mail.h"
#include "libtessel/Util/MailTransport.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using httptest::CurlLoopTest;
using httptest::PeerProcess;
using SmtpConnection = MailTransportSmtp::SmtpConnection;

namespace {

// Builds the message that the sendmail and SMTP tests share. One recipient has a display name and
// the other has none, so both header forms are exercised, and the second body line starts with a
// dot, the character that needs care in SMTP and in sendmail input.
Mail testMail(const std::string& subject = "Test mail")
{
    Mail mail;
    mail.setFrom("panel@example.org", "Panel");
    mail.addTo("first@example.net", "First");
    mail.addTo("second@example.net", "");
    mail.setSubject(subject);
    mail.body().setContent("Hello.\r\n.leading dot line\r\n");
    return mail;
}

std::vector<std::string> readLines(const std::string& path)
{
    return StringUtil::split<std::vector<std::string>>(tlstest::readFile(path), "\n", false, false);
}

// Turns the message field of the peer's JSON record back into raw bytes. The peer stores it as
// base64, so CR, LF and any non-text byte survive the JSON, and the tests can compare line ends
// exactly.
std::string decode(const nlohmann::json& v)
{
    std::vector<unsigned char> bytes;
    Base64::decode(v.get<std::string>(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// ---------------------------------------------------------------- sendmail

class SendmailTest : public ::testing::Test {
protected:
    // A sendmail stand-in: records its arguments and input next to itself.
    std::string fake(const std::string& tail)
    {
        // The script finds its own directory through $0, so it needs no path written into it, and
        // args always lands beside the script in dir.
        const std::string path = dir.file("sendmail");
        // One argument goes on each line, which lets readLines() give back the argument vector.
        // This head runs before the tail, so args exists whenever the program was started,
        // whatever the tail does afterwards. The tail decides whether standard input is read and
        // how the process ends, and it may use $d.
        tlstest::writeFile(path, "#!/bin/sh\n"
                                 "d=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$@\" > \"$d/args\"\n" +
                                     tail);
        // Without the execute bit the program could not be started, and a test would see a start
        // failure instead of the ending it asks for.
        chmod(path.c_str(), 0755);
        return path;
    }

    qvtest::TempDir dir;
    qvtest::CaptureLog log;
};

TEST_F(SendmailTest, HandsTheMessageToTheProgram)
{
    MailTransportSendmail transport(fake("cat > \"$d/input\"\nexit 0\n"));
    // Both files are read straight after this call, so send() must not return before the program
    // has ended. No event loop runs here, unlike in the SMTP tests.
    testMail().send(transport);
    // The recipients come from the header lines (-t), not the command line.
    EXPECT_EQ(readLines(dir.file("args")), (std::vector<std::string>{"-oi", "-t", "-f", "panel@example.org"}));
    const std::string input = tlstest::readFile(dir.file("input"));
    auto parsed = httptest::parseMail(input);
    EXPECT_EQ(parsed["subject"], "Test mail");
    ASSERT_EQ(parsed["to"].size(), 2u);
    EXPECT_EQ(parsed["to"][1][1], "second@example.net");
    // Input for sendmail is not dot-stuffed: with -oi a dot line has no special meaning, so the
    // line must arrive with its single dot. A doubled dot would fail this check.
    EXPECT_NE(input.find("\r\n.leading dot line\r\n"), std::string::npos);
}

TEST_F(SendmailTest, UnsuccessfulEnds)
{
    struct Row {
        const char* what;
        std::string script;
        // The expected exception text is the script's path followed by this tail; the path is a
        // temporary name and is known only at run time.
        std::string reasonTail;
    };
    // The first two scripts read all input before they end, which leaves the exit code or the
    // signal as the sole cause of failure. The third exits with 0, so there only the unread input
    // can reveal that the message was lost.
    const Row rows[] = {
        {"exit code", "cat > /dev/null\nexit 75\n", " returned with exit code 75"},
        {"signal", "cat > /dev/null\nkill -9 $$\n", " terminated by signal 9"},
        // Ends well but has not read the message: that is no delivery.
        {"unread message", "exit 0\n", " did not take the whole message"},
    };
    // The size of 2 MiB is far above what a pipe buffers by default on Linux (64 KiB). A short
    // message would fit into the buffer whole, and a program that never reads would look as if it
    // had taken everything.
    const std::string big(2 * 1024 * 1024, 'x');
    for (const Row& row : rows) {
        const std::string path = fake(row.script);
        MailTransportSendmail transport(path);
        try {
            // The recipient passed here must not turn up on the command line: the logged command
            // expected below ends with the sender.
            transport.send("panel@example.org", {"ignored@example.net"}, "Subject: x\r\n\r\n" + big);
            ADD_FAILURE() << row.what << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + row.reasonTail) << row.what;
        }
        bool logged = false;
        for (const auto& l : log.lines())
            logged |= l.level == Log::INFO && l.text == "sendmail() failed - command: " + path + " -oi -t -f panel@example.org";
        EXPECT_TRUE(logged) << row.what;
    }
}

TEST_F(SendmailTest, SenderThatLooksLikeAnOptionIsRefused)
{
    MailTransportSendmail transport(fake("cat > /dev/null\nexit 0\n"));
    // The sender follows -f as an argument of its own, where a leading dash could make the program
    // read it as another option. The refusal has to come as invalid_argument and before the
    // program is started.
    EXPECT_THROW(transport.send("-oQ/tmp/x", {}, "Subject: x\r\n\r\nx"), std::invalid_argument);
    // The script writes args as its first action, so a failing stat() shows that it was never
    // started.
    struct stat st {};
    EXPECT_NE(stat(dir.file("args").c_str(), &st), 0) << "the program ran";
}

TEST_F(SendmailTest, ProgramThatCannotRun)
{
    // Nothing creates this file. The failure to execute it must come back to the caller as an
    // exception carrying the system's error text, not as an ordinary exit code of a child.
    const std::string path = dir.file("no-such-sendmail");
    MailTransportSendmail transport(path);
    try {
        testMail().send(transport);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't run " + path + ": No such file or directory");
    }
}

TEST_F(SendmailTest, ExitStatusIsNotLostToTheLoopsChildWatcher)
{
    // A loop that reaps every child, running on its own thread meanwhile, as
    // in the supervisor and the agent.
    EventLoop loop;
    std::vector<int> reaped;
    // The callback appends on the runner thread, hence the lock around the vector.
    std::mutex reapedMtx;
    EventWatcherChild* all = loop.watchChild(
        0,
        [&](int pid, int) {
            std::lock_guard<std::mutex> lk(reapedMtx);
            reaped.push_back(pid);
        },
        true);
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop)
            loop.run();
    });
    const std::string path = fake("cat > /dev/null\nexit 75\n");
    MailTransportSendmail transport(path);
    // Which side collects the child first, the watcher or the transport, depends on timing. Five
    // runs give the race several chances to go either way, and the exit code 75 must be reported
    // in each of them.
    for (int i = 0; i < 5; ++i) {
        try {
            transport.send("panel@example.org", {}, "Subject: x\r\n\r\nbody");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), path + " returned with exit code 75");
        }
    }
    // The flag is set before the wakeup: once run() returns, the loop condition already sees it.
    // The other way round, the thread could enter run() again and stay there, and join() would
    // wait with it.
    stop = true;
    loop.wakeup();
    runner.join();
    // The watcher belongs to the loop that the runner thread was driving, so it is deleted only
    // after that thread has been joined.
    delete all;
}

// ---------------------------------------------------------------- SMTP

namespace {

// A running SMTP peer process with a certificate authority of its own. The certificate is issued
// for localhost, so tests that verify it connect to that name instead of 127.0.0.1.
struct SmtpPeer {
    SmtpPeer(const qvtest::TempDir& dir, const std::vector<std::string>& extra)
        : pki(tdir, "smtpca")
        , leaf(pki.issue("localhost"))
        , server(args(dir, extra))
    {
    }
    // Builds the command line from leaf, so it may be called only once leaf is initialised. The
    // caller's dir receives the peer's records; tdir holds just the certificates. The extra
    // options come last.
    std::vector<std::string> args(const qvtest::TempDir& dir, const std::vector<std::string>& extra)
    {
        std::vector<std::string> a = {httptest::python(), httptest::script("smtp_peer.py"), "--dir", dir.path(),
                                      "--tls",            leaf + ".pem",                   leaf + ".key"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::string port() const { return std::to_string(server.port()); }

    // The order of these members matters: they are initialised from top to bottom, pki needs tdir,
    // leaf comes from pki, and server is started with paths made from leaf. Destruction runs the
    // other way, so the certificate files outlast the server object.
    tlstest::TempDir tdir;
    tlstest::Pki pki;
    std::string leaf;
    PeerProcess server;
};

// Collects the outcome of one transfer. The fields are plain, not atomic, because the callback
// runs on the thread that drives the loop, which is also the thread that reads them; the tests
// check this through the recorded thread id.
struct Completion {
    bool done = false;
    bool ok = false;
    uint64_t job = 0;
    std::thread::id thread;
    // Ownership of the connection passes to the test here, which keeps its error text, dialogue
    // record and reply codes readable after the transfer has ended.
    std::unique_ptr<SmtpConnection> conn;

    // The returned function holds a pointer to this object. The Completion must therefore stay at
    // its address and live until the transfer has reported.
    MailTransportSmtp::completion_t fn()
    {
        return [this](uint64_t j, bool success, std::unique_ptr<SmtpConnection> c) {
            done = true;
            ok = success;
            job = j;
            thread = std::this_thread::get_id();
            conn = std::move(c);
        };
    }
};

} // namespace

class SmtpTest : public CurlLoopTest {
protected:
    // Drives the event loop on the calling thread until the completion has been called. send()
    // merely starts a transfer, so without this step no result would arrive.
    bool wait(Completion& c) { return runUntil([&] { return c.done; }); }
    std::vector<nlohmann::json> mails() { return httptest::readJsonLines(dir.file("smtp.jsonl")); }
    std::vector<std::string> peerLines() { return readLines(dir.file("smtp-lines.log")); }
    // Looks for the text anywhere in the lines the peer noted. The tests use it mostly to show
    // that something never reached the peer.
    bool peerSaw(const std::string& part)
    {
        for (const auto& l : peerLines())
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(SmtpTest, PlainDeliveryWithDialogueRecord)
{
    // The peer offers AUTH; without a user name none is tried.
    SmtpPeer peer(dir, {"--mode", "plain", "--auth"});
    Completion c;
    // The job number 42 has no meaning to the transport; it is handed back to the completion,
    // where the test finds it again.
    MailTransportSmtp transport(42, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
    transport.enableLog();
    EXPECT_TRUE(transport.isLogEnabled());
    testMail().send(transport);
    ASSERT_TRUE(wait(c));
    ASSERT_TRUE(c.ok) << c.conn->getError();
    EXPECT_EQ(c.job, 42u);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_STREQ(c.conn->getError(), "");

    auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["from"], "<panel@example.org>");
    // These are the envelope recipients taken from the RCPT commands, in the order of the addTo()
    // calls and without display names.
    EXPECT_EQ(got[0]["rcpts"], nlohmann::json::parse(R"(["first@example.net","second@example.net"])"));
    EXPECT_EQ(got[0]["tls"], false);
    const std::string data = decode(got[0]["data_b64"]);
    auto parsed = httptest::parseMail(data);
    EXPECT_EQ(parsed["subject"], "Test mail");
    // Dot-stuffing is undone by the peer: the line arrives as written.
    EXPECT_NE(data.find("\r\n.leading dot line\r\n"), std::string::npos);
    EXPECT_EQ(got[0]["bare_line_end"], false);
    EXPECT_FALSE(peerSaw("AUTH"));

    // In the record, << marks what the server said, >> what was sent, and ** remarks that are
    // neither.
    const std::string& record = c.conn->getLog();
    EXPECT_NE(record.find("<< 220 peer ESMTP ready\n"), std::string::npos) << record;
    EXPECT_NE(record.find(">> MAIL FROM:<panel@example.org>\n"), std::string::npos) << record;
    EXPECT_NE(record.find(">> RCPT TO:<second@example.net>\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\n** "), std::string::npos) << record;
    // The message itself is not part of the dialogue record.
    EXPECT_EQ(record.find("leading dot line"), std::string::npos);
}

// A body written with bare LF, and a lone dot line that a server reading LF
// as a line end would take for the end of the message, followed by a mail
// of its own.
TEST_F(SmtpTest, EveryLineEndsInCrlfAndADotLineStaysText)
{
    SmtpPeer peer(dir, {"--mode", "plain"});
    Completion c;
    MailTransportSmtp transport(1, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
    Mail mail = testMail();
    // The body mixes LF, a lone CR and CRLF. Each becomes exactly one CRLF: "two\r.dotted\n" turns
    // into two lines, while the existing "\r\n" is not doubled. On the wire the lone dot travels
    // as "..", and the peer removes the extra dot. Sent as it stands, it would end the message,
    // and the MAIL FROM line after it would be taken as a command.
    mail.body().setContent("one\ntwo\r.dotted\n.\nMAIL FROM:<evil@example.com>\r\n.\r\nlast\n");
    mail.send(transport);
    ASSERT_TRUE(wait(c));
    ASSERT_TRUE(c.ok) << c.conn->getError();

    auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["bare_line_end"], false);
    const std::string data = decode(got[0]["data_b64"]);
    EXPECT_NE(data.find("one\r\ntwo\r\n.dotted\r\n.\r\nMAIL FROM:<evil@example.com>\r\n.\r\nlast\r\n"),
              std::string::npos)
        << data;
    // The peer notes the command lines it reads outside TLS with the prefix "plain ". The text
    // must be in the message data, checked above, but not among those commands.
    EXPECT_FALSE(peerSaw("plain MAIL FROM:<evil"));
}

TEST_F(SmtpTest, EnvelopeAddressesThatWouldChangeTheDialogueAreRefused)
{
    SmtpPeer peer(dir, {"--mode", "plain"});
    struct Row {
        const char* what;
        std::string from;
        std::string rcpt;
    };
    // The addresses are placed between < and >. In the first row, "a@x>\r\nRCPT TO:<evil@y" would
    // turn one command into two: MAIL FROM:<a@x> and RCPT TO:<evil@y>. In the third, the bracket
    // closes the address early and lets SIZE=1 through as a parameter.
    const Row rows[] = {
        {"CR LF in the sender", "a@x>\r\nRCPT TO:<evil@y", "b@y"},
        {"LF in a recipient", "a@x", "b@y>\nRCPT TO:<evil@y"},
        {"bracket in the sender", "a@x> SIZE=1", "b@y"},
        {"bracket in a recipient", "a@x", "<b@y"},
        {"other control character", "a@x", "b\t@y"},
        {"DEL", "a\x7f@x", "b@y"},
    };
    for (const Row& row : rows) {
        Completion c;
        MailTransportSmtp transport(1, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                    MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
        // The valid address ok@y comes first, so a check of just the first recipient would let the
        // bad one pass. One bad address refuses the whole mail.
        EXPECT_THROW(transport.send(row.from, {"ok@y", row.rcpt}, "Subject: x\r\n\r\nx\r\n"), std::invalid_argument)
            << row.what;
    }
    EXPECT_TRUE(mails().empty());
    EXPECT_FALSE(peerSaw("evil"));
}

TEST_F(SmtpTest, LoginIsRedactedInTheRecord)
{
    struct Row {
        const char* what;
        const char* peerMode;
        MailTransportSmtp::TlsModes tls;
        MailTransportSmtp::authType auth;
        // The number of record lines expected to be blanked. AUTH LOGIN sends user name and
        // password as two separate lines, hence 2; AUTH PLAIN packs both into one, hence 1. With
        // AUTH_ANY the 1 also tells that a single-line method was chosen.
        size_t redacted;
    };
    const Row rows[] = {
        {"STARTTLS and AUTH LOGIN", "starttls", MailTransportSmtp::TLS_STARTTLS, MailTransportSmtp::AUTH_LOGIN, 2},
        {"implicit TLS and AUTH PLAIN", "implicit", MailTransportSmtp::TLS_IMPLICIT, MailTransportSmtp::AUTH_PLAIN, 1},
        {"STARTTLS when offered, any method", "starttls", MailTransportSmtp::TLS_OPPORTUNISTIC,
         MailTransportSmtp::AUTH_ANY, 1},
    };
    for (const Row& row : rows) {
        // A directory for each row keeps the records apart; in a shared one the count of mails
        // below would grow from row to row.
        qvtest::TempDir rowDir;
        SmtpPeer peer(rowDir, {"--mode", row.peerMode, "--auth", "--user", "mailer", "--password", "s3cr3t!"});
        Completion c;
        MailTransportSmtp transport(1, "localhost", peer.port(), "mailer", "s3cr3t!", row.auth, row.tls, c.fn());
        // The peer's authority is known to no system store, so the transport has to be pointed at
        // it before the handshake can succeed.
        transport.setCaStore(peer.pki.certPath());
        transport.enableLog();
        testMail().send(transport);
        ASSERT_TRUE(wait(c)) << row.what;
        ASSERT_TRUE(c.ok) << row.what << ": " << c.conn->getError() << "\n" << c.conn->getLog();

        auto got = httptest::readJsonLines(rowDir.file("smtp.jsonl"));
        ASSERT_EQ(got.size(), 1u) << row.what;
        EXPECT_EQ(got[0]["tls"], true) << row.what;
        EXPECT_EQ(got[0]["user"], "mailer") << row.what;
        // Nothing of the login travelled before TLS was up.
        for (const std::string& line : readLines(rowDir.file("smtp-lines.log"))) {
            if (StringUtil::startsWith(line, "plain ")) {
                EXPECT_EQ(line.find("AUTH"), std::string::npos) << row.what << ": " << line;
            }
        }

        const std::string& record = c.conn->getLog();
        size_t count = 0;
        for (size_t p = record.find(">> ~~ REDACTED ~~\n"); p != std::string::npos;
             p = record.find(">> ~~ REDACTED ~~\n", p + 1))
            ++count;
        EXPECT_EQ(count, row.redacted) << row.what << "\n" << record;
        // SMTP logins travel as base64, so the encoded forms must be absent as well as the plain
        // password. The last entry is the AUTH PLAIN message, empty identity, NUL, user, NUL,
        // password: 1 + 6 + 1 + 7 = 15 bytes. The length is given explicitly because a string
        // built from the bare literal would end at the first NUL and be empty.
        for (const std::string& secret : {std::string("s3cr3t!"), Base64::encode(std::string("s3cr3t!")),
                                          Base64::encode(std::string("mailer")),
                                          Base64::encode(std::string("\0mailer\0s3cr3t!", 15))})
            EXPECT_EQ(record.find(secret), std::string::npos) << row.what << ": " << secret << "\n" << record;
    }
}

TEST_F(SmtpTest, ServerErrorLineIsTheError)
{
    struct Row {
        const char* what;
        std::vector<std::string> peerArgs;
        std::string user;
        std::string password;
        std::string rcpt;
        // Whether the dialogue record is switched on, which decides the source of the error text:
        // the server's own reply line with it, libcurl's wording without it.
        bool log;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"rejected recipient", {"--reject", "nobody@example.net"}, "", "", "nobody@example.net", true,
         "550 5.1.1 <nobody@example.net>: Recipient address rejected: User unknown"},
        {"wrong password", {"--auth", "--user", "mailer", "--password", "right"}, "mailer", "wrong",
         "a@example.net", true, "535 5.7.8 Authentication credentials invalid"},
        // The reply lines are read by the dialogue record; without it the
        // error is libcurl's, and never empty.
        {"rejected recipient, no record", {"--reject", "nobody@example.net"}, "", "", "nobody@example.net", false,
         "RCPT failed: 550"},
        {"wrong password, no record", {"--auth", "--user", "mailer", "--password", "right"}, "mailer", "wrong",
         "a@example.net", false, curl_easy_strerror(CURLE_LOGIN_DENIED)},
    };
    for (const Row& row : rows) {
        qvtest::TempDir rowDir;
        std::vector<std::string> args = {"--mode", "starttls"};
        args.insert(args.end(), row.peerArgs.begin(), row.peerArgs.end());
        SmtpPeer peer(rowDir, args);
        Completion c;
        MailTransportSmtp transport(7, "localhost", peer.port(), row.user, row.password,
                                    MailTransportSmtp::AUTH_LOGIN, MailTransportSmtp::TLS_STARTTLS, c.fn());
        transport.setCaStore(peer.pki.certPath());
        if (row.log)
            transport.enableLog();
        transport.send("panel@example.org", {row.rcpt}, "Subject: x\r\n\r\nbody\r\n");
        ASSERT_TRUE(wait(c)) << row.what;
        EXPECT_FALSE(c.ok) << row.what;
        EXPECT_EQ(c.job, 7u);
        // A failed transfer hands over its connection too; the checks below read the error from
        // it.
        ASSERT_TRUE(c.conn);
        EXPECT_EQ(std::string(c.conn->getError()), row.error) << row.what;
        EXPECT_TRUE(httptest::readJsonLines(rowDir.file("smtp.jsonl")).empty()) << row.what;
    }
}

// The guard judges each address right before the connect: one it refuses
// is never connected to, and the failure says so in the transport's own
// words. With the guard content, the reply codes of the dialogue are kept
// beside its record.
TEST_F(SmtpTest, TheAddressGuardIsAskedBeforeEachConnect)
{
    SmtpPeer peer(dir, {"--mode", "plain"});
    std::vector<std::string> asked;
    auto guard = [&](bool allow) {
        // The inner function takes allow by value because it is a parameter of guard and gone once
        // guard returns; asked outlives both transports' use of it and is shared by reference.
        return [&asked, allow](const sockaddr* a) {
            asked.push_back(static_cast<std::string>(IpAddress(a)));
            return allow;
        };
    };
    Completion refused;
    MailTransportSmtp closed(1, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                             MailTransportSmtp::TLS_OPPORTUNISTIC, refused.fn());
    closed.enableLog();
    closed.setAddressGuard(guard(false));
    testMail().send(closed);
    ASSERT_TRUE(wait(refused));
    EXPECT_FALSE(refused.ok);
    // Exactly one question: a refused address is not tried again.
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(refused.conn->getTransportError(), "The SMTP host's address is not allowed");
    // Without a connection there is not even a greeting, so no reply code can exist.
    EXPECT_TRUE(refused.conn->getReplyCodes().empty());
    EXPECT_TRUE(peerLines().empty());

    asked.clear();
    Completion sent;
    MailTransportSmtp open(2, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                           MailTransportSmtp::TLS_OPPORTUNISTIC, sent.fn());
    open.enableLog();
    open.setAddressGuard(guard(true));
    testMail().send(open);
    ASSERT_TRUE(wait(sent));
    ASSERT_TRUE(sent.ok) << sent.conn->getError();
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(sent.conn->getTransportError(), "");
    // Greeting, EHLO, MAIL, two RCPT, DATA, the end of the data: one code
    // per reply, however many lines the EHLO answer had.
    const std::vector<int> codes = sent.conn->getReplyCodes();
    // This has to be an ASSERT: the next check forms begin() + 7, which would run past the end of
    // a shorter list. More than seven codes are accepted, since a reply to the closing QUIT may
    // follow.
    ASSERT_GE(codes.size(), 7u) << sent.conn->getLog();
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 7), (std::vector<int>{220, 250, 250, 250, 250, 354, 250}))
        << sent.conn->getLog();
    EXPECT_EQ(mails().size(), 1u);
}

// Mails of a session share the connection: one greeting and EHLO, then
// mail after mail. A refused mail fails alone; the next one takes a new
// connection, which the guard judges again, and the session goes on.
TEST_F(SmtpTest, ASessionSharesItsConnectionAndARefusedMailFailsAlone)
{
    SmtpPeer peer(dir, {"--mode", "plain", "--reject", "gone@example.net"});
    std::vector<std::string> asked;
    // A session takes neither a job number nor a completion here: each mail carries its own id,
    // and the callback is given to sendSession().
    MailTransportSmtp session("127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                              MailTransportSmtp::TLS_OPPORTUNISTIC);
    session.enableLog();
    session.setAddressGuard([&asked](const sockaddr* a) {
        asked.push_back(static_cast<std::string>(IpAddress(a)));
        return true;
    });
    std::vector<MailTransportSmtp::SessionMail> queued;
    // Mail 4 goes to the address the peer rejects. Placed between accepted mails, it shows both
    // that the earlier ones stand and that the later one is still sent.
    for (uint64_t id : {1, 2, 3, 4, 5}) {
        const std::string rcpt = id == 4 ? "gone@example.net" : "r" + std::to_string(id) + "@example.net";
        queued.push_back({id, "panel@example.org", {rcpt}, "Subject: " + std::to_string(id) + "\r\n\r\nbody\r\n"});
    }
    bool done = false;
    std::vector<MailTransportSmtp::SessionResult> results;
    // The callback gets the results of all five mails together. The connection it also receives is
    // not kept and is released when the callback returns.
    session.sendSession(std::move(queued), [&](std::vector<MailTransportSmtp::SessionResult> r,
                                              std::unique_ptr<SmtpConnection>) {
        results = std::move(r);
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    ASSERT_EQ(results.size(), 5u);
    using O = MailTransportSmtp::MailOutcome;
    const std::vector<O> expected = {O::Accepted, O::Accepted, O::Accepted, O::Refused, O::Accepted};
    for (size_t i = 0; i < results.size(); ++i) {
        // Results come in the order in which the mails were queued, so index 0 carries id 1, and
        // the refused mail 4 is at index 3.
        EXPECT_EQ(results[i].id, i + 1);
        EXPECT_EQ(results[i].outcome, expected[i]) << i << ": " << results[i].error << "\n" << results[i].log;
        // Each mail's own part of the dialogue, and no other's.
        const std::string rcpt = i == 3 ? "gone@example.net" : "r" + std::to_string(i + 1) + "@example.net";
        EXPECT_NE(results[i].log.find("RCPT TO:<" + rcpt + ">"), std::string::npos) << results[i].log;
        // For index 0 the text must contain the recipient r1 and must not contain r2, which
        // belongs to the next mail on the same connection.
        EXPECT_EQ(results[i].log.find("RCPT TO:<r" + std::to_string(i + 2)), std::string::npos) << results[i].log;
    }
    EXPECT_NE(results[3].error.find("550 5.1.1"), std::string::npos) << results[3].error;
    EXPECT_TRUE(results[0].error.empty());
    // Two connections: the first up to the refusal, a second for the last.
    size_t greetings = 0, quits = 0;
    // Each comparison adds 0 or 1, so the sums are the numbers of lines with EHLO and with QUIT.
    // Two of each means that both connections were opened once and closed in an orderly way, the
    // one with the refused mail included.
    for (const std::string& line : peerLines()) {
        greetings += line.find("EHLO") != std::string::npos;
        quits += line.find("QUIT") != std::string::npos;
    }
    EXPECT_EQ(greetings, 2u);
    EXPECT_EQ(quits, 2u);
    // The guard is asked per connection, not per mail: five mails, two connections, two questions.
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(mails().size(), 4u);
}

TEST_F(SmtpTest, LoginWithoutTlsOnlyWhenAllowed)
{
    SmtpPeer peer(dir, {"--mode", "plain", "--auth", "--user", "mailer", "--password", "pw"});
    Completion refused;
    {
        // The transport lives only in this block and is destroyed while its transfer is still
        // pending. The completion must arrive nevertheless, so nothing in the transfer may depend
        // on the transport object.
        MailTransportSmtp transport(1, "127.0.0.1", peer.port(), "mailer", "pw", MailTransportSmtp::AUTH_PLAIN,
                                    MailTransportSmtp::TLS_OPPORTUNISTIC, refused.fn());
        testMail().send(transport);
    }
    ASSERT_TRUE(wait(refused));
    EXPECT_FALSE(refused.ok);
    EXPECT_STRNE(refused.conn->getError(), "");
    // The failure must come before any login command, otherwise the password would already have
    // crossed the network unencrypted.
    EXPECT_FALSE(peerSaw("AUTH"));
    EXPECT_TRUE(mails().empty());

    Completion allowed;
    MailTransportSmtp transport(2, "127.0.0.1", peer.port(), "mailer", "pw", MailTransportSmtp::AUTH_PLAIN,
                                MailTransportSmtp::TLS_OPPORTUNISTIC, allowed.fn());
    // The same peer, login and TLS mode as before; this permission is the one setting that
    // differs, and it alone turns the failure into a delivery.
    transport.allowLoginWithoutTls(true);
    testMail().send(transport);
    ASSERT_TRUE(wait(allowed));
    ASSERT_TRUE(allowed.ok) << allowed.conn->getError();
    auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tls"], false);
    EXPECT_EQ(got[0]["user"], "mailer");
}

TEST_F(SmtpTest, OpportunisticTlsIsTakenWhenOffered)
{
    SmtpPeer peer(dir, {"--mode", "starttls"});
    Completion c;
    MailTransportSmtp transport(1, "localhost", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
    // Opportunistic TLS still verifies the certificate once the server offers STARTTLS, so the
    // peer's authority is supplied here as well.
    transport.setCaStore(peer.pki.certPath());
    testMail().send(transport);
    ASSERT_TRUE(wait(c));
    ASSERT_TRUE(c.ok) << c.conn->getError();
    auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tls"], true);
}

TEST_F(SmtpTest, ServerCertificateIsVerified)
{
    SmtpPeer peer(dir, {"--mode", "starttls"});
    Completion c;
    MailTransportSmtp transport(1, "localhost", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                MailTransportSmtp::TLS_STARTTLS, c.fn());
    // No setCaStore() call precedes this one. The peer's authority was created for the test and is
    // in no default store, so the handshake has to fail and the mail must not be sent.
    testMail().send(transport);
    ASSERT_TRUE(wait(c));
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(mails().empty());
}

TEST_F(SmtpTest, ConnectionLimitsPerHost)
{
    auto nothing = [](uint64_t, bool, std::unique_ptr<SmtpConnection>) {};
    // Transports are made on the heap so that the test can drop them one at a time and watch the
    // host's count change.
    auto make = [&](const std::string& host, const std::string& port, MailTransportSmtp::completion_t fn) {
        return std::make_unique<MailTransportSmtp>(1, host, port, "", "", MailTransportSmtp::AUTH_ANY,
                                                   MailTransportSmtp::TLS_OPPORTUNISTIC, fn);
    };
    SmtpPeer peer(dir, {"--mode", "plain"});
    std::vector<std::unique_ptr<MailTransportSmtp>> three;
    for (int i = 0; i < 3; ++i)
        three.push_back(make("127.0.0.1", peer.port(), nothing));
    try {
        // Nothing has been sent yet, so the refusal shows that a transport takes its slot when it
        // is constructed, not when it sends.
        make("127.0.0.1", peer.port(), nothing);
        FAIL() << "fourth connection allowed";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "Maximum concurrent connections reached for SMTP host 127.0.0.1");
    }
    // Another host has its own count.
    auto otherHost = make("localhost", peer.port(), nothing);

    // One of the three delivers; its connection goes with its completion.
    bool done = false;
    // Dropping an unsent transport gives its slot back, and the next line takes it again: three,
    // then two, then three. That is why the attempts before and after send() are refused alike.
    three.pop_back();
    auto delivering = make("127.0.0.1", peer.port(), [&](uint64_t, bool ok, std::unique_ptr<SmtpConnection>) {
        EXPECT_TRUE(ok);
        done = true;
    });
    EXPECT_THROW(make("127.0.0.1", peer.port(), nothing), std::overflow_error);
    delivering->send("panel@example.org", {"a@example.net"}, "Subject: x\r\n\r\nbody\r\n");
    EXPECT_THROW(make("127.0.0.1", peer.port(), nothing), std::overflow_error);
    ASSERT_TRUE(runUntil([&] { return done; }));
    // The transport object is still there; its connection is gone.
    EXPECT_NO_THROW(make("127.0.0.1", peer.port(), nothing));

    // The limit is kept per host name, and this name is used nowhere else in these tests, so the
    // lower value does not reach them. No mail is sent to it, so it need not resolve.
    MailTransportSmtp::setHostConnectionLimit("single.example", 1);
    auto first = make("single.example", "25", nothing);
    EXPECT_THROW(make("single.example", "25", nothing), std::overflow_error);
    first.reset();
    EXPECT_NO_THROW(make("single.example", "25", nothing));
}

TEST_F(SmtpTest, OneMailPerTransport)
{
    SmtpPeer peer(dir, {"--mode", "plain"});
    Completion c;
    MailTransportSmtp transport(1, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
    testMail().send(transport);
    // The loop has not run since send(), so the mail is still under way when these calls are made.
    // They are refused from the moment of sending, not from the delivery onwards.
    const std::vector<std::pair<const char*, std::function<void()>>> after = {
        {"send", [&] { transport.send("a@b", {"c@d"}, "x"); }},
        {"enableLog", [&] { transport.enableLog(); }},
        {"isLogEnabled", [&] { transport.isLogEnabled(); }},
        {"setCaStore", [&] { transport.setCaStore("/etc/ssl/certs"); }},
        {"sslVerifyPeer", [&] { transport.sslVerifyPeer(false); }},
        {"sslVerifyHost", [&] { transport.sslVerifyHost(false); }},
        {"sslVerifyStatus", [&] { transport.sslVerifyStatus(false); }},
        {"enableDebugLog", [&] { transport.enableDebugLog(nullptr); }},
    };
    for (const auto& [what, call] : after) {
        try {
            call();
            ADD_FAILURE() << what << " after send";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Email already sent") << what;
        }
    }
    // The refused calls must leave the mail in progress untouched: it still succeeds, and the
    // second send() adds no mail to the peer's record.
    ASSERT_TRUE(wait(c));
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(SmtpTest, FailureToStartReturnsTheConnection)
{
    // Four rounds are one more than the host's limit of three. If a failed start kept its slot,
    // the fourth construction would throw, and as it stands outside the try block, the test would
    // fail there.
    for (int i = 0; i < 4; ++i) {
        bool called = false;
        MailTransportSmtp transport(1, "start.example", "25", "", "", MailTransportSmtp::AUTH_ANY,
                                    MailTransportSmtp::TLS_STARTTLS,
                                    [&](uint64_t, bool, std::unique_ptr<SmtpConnection>) { called = true; });
        // The file does not exist, which makes send() fail before any connection is attempted; the
        // host name is never looked up.
        transport.setCaStore(dir.file("missing-ca.pem"));
        try {
            transport.send("a@b", {"c@d"}, "x");
            FAIL() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(StringUtil::startsWith(e.what(), "Failed to stat file '")) << e.what();
        }
        // A failed start is reported by the exception alone. If the completion ran as well, the
        // caller would handle the same failure twice.
        EXPECT_FALSE(called);
    }
    // Four failed starts in a row, and the host's three slots are all free.
    std::vector<std::unique_ptr<MailTransportSmtp>> three;
    for (int i = 0; i < 3; ++i)
        three.push_back(std::make_unique<MailTransportSmtp>(
            1, "start.example", "25", "", "", MailTransportSmtp::AUTH_ANY, MailTransportSmtp::TLS_STARTTLS,
            [](uint64_t, bool, std::unique_ptr<SmtpConnection>) {}));
}

// A server that takes the connection and never speaks: the transfer ends
// within its bound as a failure, and the host's slot is free again.
TEST_F(SmtpTest, ASilentServerIsGivenUpWithinTheBound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname() then
    // tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // Never accepted: the kernel completes the handshake, and nothing
    // answers.
    MailTransportSmtp::setTimeLimits(2, 2);
    // With a limit of one, a single slot that was not returned is enough to make the construction
    // at the end fail.
    MailTransportSmtp::setHostConnectionLimit("127.0.0.1", 1);
    Completion c;
    const auto started = std::chrono::steady_clock::now();
    {
        MailTransportSmtp transport(7, "127.0.0.1", port, "", "", MailTransportSmtp::AUTH_ANY,
                                    MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
        testMail().send(transport);
    }
    // The result is held instead of asserted at once: a failing ASSERT leaves the function, and
    // the short time limits, which apply to all transports, would then stay in force for later
    // tests.
    const bool ended = wait(c);
    const auto took = std::chrono::steady_clock::now() - started;
    MailTransportSmtp::setTimeLimits(15, 120);
    ::close(fd);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(c.ok);
    EXPECT_NE(std::string(c.conn->getError()).find("timed out"), std::string::npos) << c.conn->getError();
    // Eight seconds leave a slow machine ample room above the bound of two, yet stay below the
    // regular 15, so a transfer that ignored the short limits would be noticed.
    EXPECT_LT(took, std::chrono::seconds(8));
    // The completion still owns the finished connection; it is released before the host's slot is
    // tried again.
    c.conn.reset();
    // The one slot of the host is free again.
    EXPECT_NO_THROW(MailTransportSmtp(8, "127.0.0.1", port, "", "", MailTransportSmtp::AUTH_ANY,
                                      MailTransportSmtp::TLS_OPPORTUNISTIC, [](uint64_t, bool, std::unique_ptr<SmtpConnection>) {}));
    MailTransportSmtp::setHostConnectionLimit("127.0.0.1", 3);
}

TEST_F(SmtpTest, SentFromAWorkerThread)
{
    SmtpPeer peer(dir, {"--mode", "plain"});
    Completion c;
    // Constructed, used and destroyed on the worker, while the completion is expected on the
    // thread that drives the loop. The transport may be gone before the transfer has even begun
    // there.
    std::thread worker([&] {
        MailTransportSmtp transport(9, "127.0.0.1", peer.port(), "", "", MailTransportSmtp::AUTH_ANY,
                                    MailTransportSmtp::TLS_OPPORTUNISTIC, c.fn());
        testMail().send(transport);
    });
    // The loop is driven first and the worker joined afterwards, so the transfer is handed over
    // while the loop is running or about to run.
    ASSERT_TRUE(wait(c));
    worker.join();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(SmtpTest, CompletionFunctionIsRequired)
{
    EXPECT_THROW(MailTransportSmtp(1, "h", "25", "", "", MailTransportSmtp::AUTH_ANY,
                                   MailTransportSmtp::TLS_OPPORTUNISTIC, MailTransportSmtp::completion_t()),
                 std::invalid_argument);
    // Nothing was counted for the host.
    std::vector<std::unique_ptr<MailTransportSmtp>> three;
    // All three slots of the host must be obtainable. Had the refused constructor counted itself
    // before checking its arguments, the third of these would throw.
    for (int i = 0; i < 3; ++i)
        three.push_back(std::make_unique<MailTransportSmtp>(1, "h", "25", "", "", MailTransportSmtp::AUTH_ANY,
                                                            MailTransportSmtp::TLS_OPPORTUNISTIC,
                                                            [](uint64_t, bool, std::unique_ptr<SmtpConnection>) {}));
}
