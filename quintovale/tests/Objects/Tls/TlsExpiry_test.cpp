// The certificates' expiry pass on SQLite and on the suite's MariaDB: the
// reminder of a back-dated warning date reaches Postfix's smtp-sink through
// the provider's SMTP settings (a reseller's own may not name the panel's
// host, so the certificate's customer is made one of the provider's own),
// once per warning date; and the renewal
// information a module double answers (a script in the place of the
// certificate module's "checkAri", which the test CA does not offer) runs
// in its own process group of at most 15, keeps secrets out of the log and
// records the check.

#include "PanelMailFixture.h"
#include "ServiceObjectFixture.h"
#include "Objects/TlsCertPki.h"

#include "server/Certwright.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/VeviRi.h"

#include "common/Crypt.h"
#include "common/ProcessManager.h"

#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/MailTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

namespace tlsexpiry_test {

using nlohmann::json;
using Objects::TlsCert;
using namespace tlscertpki;

namespace {

// Certificate 7 of customer 3 (whose reseller 2 sends through smtp-sink,
// or whose mails go by the provider's settings once relay() made it one of
// the provider's own customers),
// valid for ten more days.
class TlsExpiry : public panelmailtest::PanelMailDb {
protected:
    void SetUp() override
    {
        PanelMailDb::SetUp();
        Cert leaf = pki.leafFor(pki.leafKey.get(), "shop.example.org", -80, 10);
        auto s = conn->prepare(
            "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_OWNERID, SSL_STATUS, SSL_ISSUER, SSL_VALIDFROM, "
            "SSL_VALIDTO, SSL_REMINDER, SSL_REMINDERADDR, SSL_WARNDATE1, SSL_WARNDATE2) VALUES (7, 'shop.example.org', "
            ":1, 3, 2, 'Test Intermediate', :2, :3, 2, 'certs@example.org', :4, :5)");
        pem = certPem(leaf.get());
        Date from, to, warn1, warn2;
        from.subtractYMD(0, 0, 80);
        to.addYMD(0, 0, 10);
        warn1.subtractHMS(1, 0, 0);
        warn2.addYMD(0, 0, 3);
        s->bindString(pem.c_str());
        s->bindDateTime(from);
        s->bindDateTime(to);
        s->bindDateTime(warn1);
        s->bindDateTime(warn2);
        s->execute();
    }

    std::vector<std::string> sinkFiles(const std::string& spool)
    {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(spool))
            files.push_back(e.path());
        return files;
    }

    // The reminders go by the provider's SMTP settings, to host:port: the
    // certificate's customer moves from reseller 2 to the provider (a
    // reseller's own settings may not name the panel's host, and a
    // customer's mails take its own settings or its owner's).
    void relay(const std::string& host, int port)
    {
        exec("UPDATE CUSTOMERS SET CUST_IDLEFT=2, CUST_IDRIGHT=3 WHERE CUST_ID=2");
        exec("UPDATE CUSTOMERS SET CUST_OWNER=1, CUST_IDLEFT=4, CUST_IDRIGHT=5, CUST_IDLEVEL=2 WHERE CUST_ID=3");
        reseller(1, "RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT",
                 "'panel@reseller.example', 1, '" + host + "', " + std::to_string(port));
    }

    size_t logged(const testsupport::CaptureChannel& log, const std::string& part)
    {
        size_t n = 0;
        for (const auto& [level, line] : log.lines())
            n += line.find(part) != std::string::npos;
        return n;
    }

    Pki pki;
    std::string pem;
};

// What the reminders go through: a mail sink of the test's own and the mail
// layer's cURL on a loop of its own, ended with it.
struct ReminderMail {
    ReminderMail() : port(svc.startSmtpSink("", &spool))
    {
        cURLpp::init(nullptr, 3);
        cURLpp::init(&lt.loop, 3);
    }
    ~ReminderMail() { cURLpp::cleanup(); }
    ReminderMail(const ReminderMail&) = delete;
    ReminderMail& operator=(const ReminderMail&) = delete;

    RealService svc;
    std::string spool;
    const int port;
    panelmailtest::MailLoop lt;
};

} // namespace

TEST_P(TlsExpiry, AReminderReachesItsAddressOncePerWarningDate)
{
    ReminderMail mail;
    const std::string& spool = mail.spool;
    relay("127.0.0.1", mail.port);
    testsupport::CaptureChannel log(Log::DEBUG);

    TlsCert::checkExpiring(*conn);
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, " successfully sent.") == 1; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() == 1; }));
    const std::string dump = testsupport::readFile(sinkFiles(spool)[0]);
    EXPECT_NE(dump.find("certs@example.org"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Subject: TLS certificate shop.example.org expires soon"), std::string::npos) << dump;
    const TlsCert cert(*conn, 7, "en");
    EXPECT_NE(dump.find(cert.serial()), std::string::npos) << dump;
    EXPECT_NE(dump.find("expires in 10 days"), std::string::npos) << dump;
    EXPECT_EQ(logged(log, "expiring in 10 days - sent notification to certs@example.org"), 1u);
    EXPECT_NE(text("SELECT SSL_REMINDERSENT FROM SSLCERTS"), "<null>");

    // The same warning date gives no second reminder; the next one does.
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(logged(log, "sent notification"), 1u);
    // Time passes: the reminder went out 50 minutes ago, the second warning
    // date was 10 minutes ago.
    {
        Date sentAt, warn2;
        sentAt.subtractHMS(0, 50, 0);
        warn2.subtractHMS(0, 10, 0);
        auto s = conn->prepare("UPDATE SSLCERTS SET SSL_REMINDERSENT=:1, SSL_WARNDATE2=:2");
        s->bindDateTime(sentAt);
        s->bindDateTime(warn2);
        s->execute();
    }
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(logged(log, "sent notification"), 2u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() == 2; }));
    // The sink has the mail before the transfer ends: the test ends only
    // once its completion ran, with the mail layer idle.
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, " successfully sent.") == 2; }));

    // Reminders switched off: nothing.
    exec("UPDATE SSLCERTS SET SSL_REMINDER=0, SSL_REMINDERSENT=NULL");
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(logged(log, "sent notification"), 2u);
}

// Passes that meet (timer jobs and the ends of requests, each on its own
// pooled connection) send each reminder due once: the update that marks a
// reminder sent is the claim that only one of them wins.
TEST_P(TlsExpiry, PassesThatMeetSendEachReminderOnce)
{
    ReminderMail mail;
    const std::string& spool = mail.spool;
    relay("127.0.0.1", mail.port);
    // Six in all, more than the three connections the mail layer opens to
    // one SMTP host at a time: the mails past them wait for one.
    for (int id = 20; id < 25; ++id)
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_OWNERID, SSL_STATUS, SSL_ISSUER, SSL_VALIDFROM, "
             "SSL_VALIDTO, SSL_REMINDER, SSL_REMINDERADDR, SSL_WARNDATE1, SSL_WARNDATE2) SELECT " +
             std::to_string(id) + ", 'c" + std::to_string(id) + ".example.org', SSL_CRT, 3, 2, SSL_ISSUER, "
             "SSL_VALIDFROM, SSL_VALIDTO, 2, SSL_REMINDERADDR, SSL_WARNDATE1, SSL_WARNDATE2 FROM SSLCERTS WHERE "
             "SSL_ID=7");
    const size_t certs = 6;
    serviceobjecttest::openPool(*backend);
    testsupport::CaptureChannel log(Log::DEBUG);
    constexpr int kRounds = 3, kPasses = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        exec("UPDATE SSLCERTS SET SSL_REMINDERSENT=NULL");
        std::latch start(kPasses);
        std::vector<std::string> failed(kPasses);
        std::vector<std::thread> passes;
        for (int t = 0; t < kPasses; ++t)
            passes.emplace_back([&, t] {
                start.arrive_and_wait();
                try {
                    DB::Connection db = DbPool::getConnection();
                    TlsCert::checkExpiring(db);
                } catch (const std::exception& e) {
                    failed[t] = e.what();
                }
            });
        for (std::thread& t : passes)
            t.join();
        for (const std::string& f : failed)
            EXPECT_EQ(f, "");
        const size_t sent = certs * static_cast<size_t>(round + 1);
        EXPECT_EQ(logged(log, "sent notification to certs@example.org"), sent);
        ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, " successfully sent.") >= sent; }, 10)) << [&] {
            std::string all;
            for (const auto& [level, line] : log.lines())
                all += line + "\n";
            return all;
        }();
        ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() >= sent; }));
        EXPECT_EQ(sinkFiles(spool).size(), sent);
    }
    DbPool::cleanup();
}

// The mail layer keeps at most three connections to one SMTP host: a pass
// with more reminders than that through one host sends every one of them,
// each once.
TEST_P(TlsExpiry, RemindersPastTheHostsConnectionsAllGoOut)
{
    ReminderMail mail;
    const std::string& spool = mail.spool;
    relay("127.0.0.1", mail.port);
    for (int id = 20; id < 27; ++id)
        exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_OWNERID, SSL_STATUS, SSL_ISSUER, SSL_VALIDFROM, "
             "SSL_VALIDTO, SSL_REMINDER, SSL_REMINDERADDR, SSL_WARNDATE1, SSL_WARNDATE2) SELECT " +
             std::to_string(id) + ", 'c" + std::to_string(id) + ".example.org', SSL_CRT, 3, 2, SSL_ISSUER, "
             "SSL_VALIDFROM, SSL_VALIDTO, 2, SSL_REMINDERADDR, SSL_WARNDATE1, SSL_WARNDATE2 FROM SSLCERTS WHERE "
             "SSL_ID=7");
    const size_t certs = 8;
    serviceobjecttest::openPool(*backend);
    testsupport::CaptureChannel log(Log::DEBUG);
    {
        // Mails go once the pass's connection is back: all at once.
        DB::Connection db = DbPool::getConnection();
        TlsCert::checkExpiring(db);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, " successfully sent.") >= certs; }, 30)) << [&] {
        std::string all;
        for (const auto& [level, line] : log.lines())
            all += line + "\n";
        return all;
    }();
    ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() >= certs; }));
    EXPECT_EQ(sinkFiles(spool).size(), certs);
    EXPECT_EQ(logged(log, "sent notification to certs@example.org"), certs);
    EXPECT_EQ(logged(log, "Sending of the TLS reminder mail"), 0u);
    std::set<std::string> subjects;
    for (const std::string& f : sinkFiles(spool)) {
        const std::string dump = testsupport::readFile(f);
        const size_t at = dump.find("Subject: TLS certificate ");
        ASSERT_NE(at, std::string::npos) << dump;
        subjects.insert(dump.substr(at, dump.find(' ', at + 25) - at));
    }
    EXPECT_EQ(subjects.size(), certs) << "each certificate's reminder once";
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_REMINDERSENT IS NULL"), "0");
    DbPool::cleanup();
}

// A reminder the mail server never took is not counted as sent: it stays
// due, and the next pass that reaches the server sends it once.
TEST_P(TlsExpiry, AReminderTheMailServerNeverTookStaysDue)
{
    ReminderMail mail;
    const std::string& spool = mail.spool;
    const int sink = mail.port;
    // A port that nothing listens on: bound once, then given up.
    int closed = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        closed = ntohs(a.sin_port);
        ::close(fd);
    }
    struct Case {
        const char* what;
        std::string host;
        int port;
        const char* failure;
    };
    const Case cases[] = {
        {"the server refuses the connection", "127.0.0.1", closed, "Failed to send email"},
        {"the host takes no connection at all", "127.0.0.2", sink, "Maximum concurrent connections reached"},
    };
    MailTransportSmtp::setHostConnectionLimit("127.0.0.2", 0);
    serviceobjecttest::openPool(*backend);
    testsupport::CaptureChannel log(Log::DEBUG);
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM RESELLERS");
        relay(c.host, c.port);
        const size_t failed = logged(log, c.failure);
        TlsCert::checkExpiring(*conn);
        ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, c.failure) > failed; }));
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return text("SELECT SSL_REMINDERSENT FROM SSLCERTS WHERE SSL_ID=7") == "<null>"; }))
            << "the reminder stays due";

        exec("DELETE FROM RESELLERS");
        relay("127.0.0.1", sink);
        TlsCert::checkExpiring(*conn);
        ++sent;
        ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() >= sent; }));
        EXPECT_NE(text("SELECT SSL_REMINDERSENT FROM SSLCERTS WHERE SSL_ID=7"), "<null>");
        TlsCert::checkExpiring(*conn);
        ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, " successfully sent.") >= sent; }));
        EXPECT_EQ(sinkFiles(spool).size(), sent) << "sent once";
        exec("UPDATE SSLCERTS SET SSL_REMINDERSENT=NULL");
    }
    MailTransportSmtp::setHostConnectionLimit("127.0.0.2", 3);
    DbPool::cleanup();
}

TEST_P(TlsExpiry, AReminderThatCannotBeMadeIsNotReportedAsSent)
{
    // No template to write it with: the failure is logged, no claim that it
    // went out, and the warning date counts as handled all the same.
    exec("DELETE FROM CUSTMAILTEMPLATES");
    exec("DELETE FROM MAILTEMPLATES WHERE MT_NAME='SSLEXPIRY'");
    testsupport::CaptureChannel log(Log::DEBUG);
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(logged(log, "Failed to send SSL Reminder mail"), 1u);
    EXPECT_EQ(logged(log, "sent notification"), 0u);
    EXPECT_NE(text("SELECT SSL_REMINDERSENT FROM SSLCERTS"), "<null>");
}

TEST_P(TlsExpiry, OnlyLiveUsersOfTheOwnerWithTheRightGetIt)
{
    ReminderMail mail;
    const std::string& spool = mail.spool;
    relay("127.0.0.1", mail.port);
    // Anna holds the customer's right as its main user; Bert
    // has an address but not the right; Carl holds it but was deleted.
    for (const char* sql : {
             "INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID) VALUES (3, 1, 12)",
             "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_EMAIL) VALUES (31, 3, 'anna@example.org')",
             "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_EMAIL) VALUES (32, 3, 'bert@example.org')",
             "INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_EMAIL) VALUES (33, 3, 'carl@example.org')",
             "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_CONTACTID) VALUES (31, 3, 'anna', 31)",
             "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_CONTACTID, U_LANGUAGE) VALUES (32, 3, 'bert', 32, 'en')",
             "INSERT INTO USERS (U_ID, U_CUSTOMERID, U_LOGIN, U_CONTACTID, U_DELETED) VALUES (33, 3, 'carl', 33, 1)",
             "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (31, 0, 0)",
             "INSERT INTO USERPERMISSIONS (UP_USERID, UP_MODULEID, UP_PERMISSIONID) VALUES (33, 0, 0)",
             "UPDATE SSLCERTS SET SSL_REMINDER=1, SSL_REMINDERADDR=NULL",
         })
        exec(sql);
    testsupport::CaptureChannel log(Log::DEBUG);
    TlsCert::checkExpiring(*conn);
    // The server has the whole mail once the transfer has ended.
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, " successfully sent.") == 1; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() == 1; }));
    EXPECT_EQ(logged(log, "sent notification to anna@example.org"), 1u);
    EXPECT_EQ(logged(log, "sent notification"), 1u);
    const std::string dump = testsupport::readFile(sinkFiles(spool)[0]);
    EXPECT_NE(dump.find("anna@example.org"), std::string::npos) << dump;
}

// The module double: it checks its command and input, waits while the hold
// file exists, then answers with the file "answer" and the exit code in
// "code".
class TlsRenewalInfo : public TlsExpiry {
protected:
    void SetUp() override
    {
        TlsExpiry::SetUp();
        const std::string conf = dir.file("quintovale.conf");
        std::ofstream(conf, std::ios::app) << "libexec_path = " << dir.path() << "\n";
        ASSERT_TRUE(Configuration::load(conf, ConfigItems::mainProgram(), false)) << Configuration::getLastError();
        std::filesystem::create_directories(dir.file("tls"));
        const std::string d = dir.path();
        std::ofstream(dir.file("tls/certwright.vevi"))
            << "#!/bin/sh\n"
            << "[ \"$1\" = checkAri ] || exit 9\n"
            << "input=$(/bin/cat)\n"
            << "case \"$input\" in *'\"cert\":\"-----BEGIN CERTIFICATE'*'\"configuration\":{\"directory\"'*) ;; "
               "*) exit 8;; esac\n"
            // The budget below the panel's limit of 30 s.
            << "case \"$input\" in *'\"timeBudget\":20}'*) ;; *) exit 7;; esac\n"
            << "echo run >> " << d << "/runs\n"
            << "while [ -e " << d << "/hold ]; do /bin/sleep 0.05; done\n"
            << "/bin/cat " << d << "/answer\n"
            << "exit $(/bin/cat " << d << "/code)\n";
        ::chmod(dir.file("tls/certwright.vevi").c_str(), 0755);
        answer(json{{"success", true}, {"result", {{"suggestedWindow", {{"start", "2031-01-01T00:00:00Z"},
                                                                         {"end", "2031-01-02T00:00:00Z"}}}}}},
               0);
        serviceobjecttest::openPool(*backend);
        ProcessManager::init(lt.loop);
    }
    void TearDown() override
    {
        ProcessManager::killAll();
        testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; });
        ProcessManager::cleanup();
        DbPool::cleanup();
        TlsExpiry::TearDown();
    }

    void answer(const json& doc, int code)
    {
        std::ofstream(dir.file("answer")) << doc.dump();
        std::ofstream(dir.file("code")) << code;
    }

    // A run for certificate 7; the callback counts and hands on to the
    // expiry pass's own result handling.
    void start()
    {
        VeviRi::run("ssl-letsencrypt", json{{"directory", "https://ca.invalid/dir"}},
                    std::make_unique<TlsCert>(*conn, 7, "en"), [this](std::unique_ptr<TlsCert> c, const json& r) {
                        ++answered;
                        TlsCert::ariResult(std::move(c), r);
                    });
    }

    panelmailtest::MailLoop lt;
    std::atomic<int> answered{0};
};

} // namespace tlsexpiry_test

namespace tlsexpiry_test {

TEST_P(TlsRenewalInfo, AWindowAheadRecordsTheCheck)
{
    start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return text("SELECT SSL_LASTARI FROM SSLCERTS") != "<null>"; }));
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; }));
}

// Orders and registrations (Certwright::modulePath) and the renewal check
// run the module from one place: where the configuration says the build
// or the installation put it.
TEST_P(TlsRenewalInfo, EveryRunFindsTheModuleWhereTheConfigurationPutsIt)
{
    const std::string conf = dir.file("paths.conf");
    struct Case {
        const char* lines;
        std::string directory;
    } cases[] = {
        {"", "/usr/lib/quintovale/tls"},
        {"libexec_path = /opt/qv/lib\n", "/opt/qv/lib/tls"},
        {"libexec_path = lib\n", dir.path() + "/lib/tls"},
        {"libexec_path = /opt/qv/lib\ntls_module_path = /srv/build/certwright\n", "/srv/build/certwright"},
        {"tls_module_path = build/certwright\n", dir.path() + "/build/certwright"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        std::ofstream(conf, std::ios::trunc) << "base_path = " << dir.path() << "\n" << c.lines;
        ASSERT_TRUE(Configuration::load(conf, ConfigItems::mainProgram(), false)) << Configuration::getLastError();
        EXPECT_EQ(Certwright::modulePath("vevi"), c.directory + "/certwright.vevi");
        EXPECT_EQ(VeviRi::programPath("ssl-letsencrypt"), c.directory + "/certwright.vevi");
    }

    // The renewal check runs the module of a build directory named so.
    std::filesystem::create_directories(dir.file("build/certwright"));
    std::filesystem::rename(dir.file("tls/certwright.vevi"), dir.file("build/certwright/certwright.vevi"));
    start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return text("SELECT SSL_LASTARI FROM SSLCERTS") != "<null>"; }));
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; }));
    // The fixture's own configuration again for what comes after.
    ASSERT_TRUE(Configuration::load(dir.file("quintovale.conf"), ConfigItems::mainProgram(), false))
        << Configuration::getLastError();
}

TEST_P(TlsRenewalInfo, AFailingModuleKeepsItsSecretsOutOfTheLogAndRecordsNothing)
{
    testsupport::CaptureChannel log(Log::DEBUG);
    struct Case {
        const char* what;
        json doc;
        int code;
        const char* line;
    } cases[] = {
        {"exit code", {{"privateKey", "SECRET-1"}, {"eab-hmac", "SECRET-2"}, {"detail", "boom"}}, 3,
         "CertWright tool (checkAri) returned with exit code 3"},
        {"no success", {{"success", false}, {"detail", "rate limited"}, {"account", {{"key", "SECRET-3"}}}}, 0,
         "CertWright (checkAri) error: rate limited"},
        {"no window", {{"success", true}, {"result", {{"key", "SECRET-4"}}}}, 0,
         "Resulting ARI response does not contain start/end date"},
        {"success is no bool", {{"success", "yes"}}, 0, "Error in CertWright (checkAri): "},
    };
    for (const Case& c : cases) {
        answer(c.doc, c.code);
        start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return logged(log, c.line) == 1; })) << c.what;
        ASSERT_TRUE(testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; })) << c.what;
    }
    EXPECT_EQ(logged(log, "SECRET"), 0u);
    EXPECT_EQ(text("SELECT SSL_LASTARI FROM SSLCERTS"), "<null>");
}

TEST_P(TlsRenewalInfo, FifteenRunsAtATimeAndAFullGroupRefusesTheNext)
{
    testsupport::CaptureChannel log(Log::WARNING);
    std::ofstream(dir.file("hold")) << "";
    for (unsigned i = 0; i < VeviRi::kLimit; ++i)
        start();
    EXPECT_EQ(ProcessManager::openProcesses(), VeviRi::kLimit);
    start();
    EXPECT_EQ(logged(log, "Error while starting ARI request: Process limit reached!"), 1u);
    EXPECT_EQ(ProcessManager::openProcesses(), VeviRi::kLimit);
    std::filesystem::remove(dir.file("hold"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered == static_cast<int>(VeviRi::kLimit); }, 20));
    ASSERT_TRUE(testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; }));
    // A module name that would leave the module directory never starts.
    EXPECT_THROW(VeviRi::run("../../bin/sh", json::object(), std::make_unique<TlsCert>(*conn, 7, "en"), nullptr),
                 std::runtime_error);
    EXPECT_EQ(ProcessManager::openProcesses(), 0u);
}

TEST_P(TlsRenewalInfo, AWindowThatHasBegunStartsAnAriRenewalJobAndRecordsNoCheck)
{
    struct Case {
        const char* what;
        const char* start;
        const char* end;
        bool renewal;
    } cases[] = {
        {"a window in the past", "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", true},
        {"an empty window in the past", "2020-01-01T00:00:00Z", "2020-01-01T00:00:00Z", true},
        {"an empty window ahead", "2031-01-01T00:00:00Z", "2031-01-01T00:00:00Z", false},
    };
    for (const Case& c : cases) {
        exec("DELETE FROM TLSJOBS");
        exec("DELETE FROM TLSLOG");
        exec("UPDATE SSLCERTS SET SSL_LASTARI=NULL");
        const json result = {{"suggestedWindow", {{"start", c.start}, {"end", c.end}}}};
        TlsCert::ariResult(std::make_unique<TlsCert>(*conn, 7, "en"), result);
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_SSLID=7 AND TJ_ARI=1 AND TJ_STATUS=0"),
                  c.renewal ? "1" : "0")
            << c.what;
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSLOG WHERE TL_CERTID=7 AND TL_MSG='Renewal started (ARI)'"),
                  c.renewal ? "1" : "0")
            << c.what;
        EXPECT_EQ(text("SELECT SSL_LASTARI FROM SSLCERTS") == "<null>", c.renewal) << c.what;
    }
    // A second answer for a certificate whose renewal runs already adds no
    // second job and no second line, and throws nothing into the event
    // loop that reads the answers.
    const json past = {{"suggestedWindow", {{"start", "2020-01-01T00:00:00Z"}, {"end", "2020-01-02T00:00:00Z"}}}};
    TlsCert::ariResult(std::make_unique<TlsCert>(*conn, 7, "en"), past);
    EXPECT_NO_THROW(TlsCert::ariResult(std::make_unique<TlsCert>(*conn, 7, "en"), past));
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSLOG WHERE TL_MSG='Renewal started (ARI)'"), "1");
}

// Certificate 7 and three more of customer 3's, all of product 5 at the
// provider whose module is the double; each is used by subdomains of two
// contracts, so the pass's joins see it twice.
class TlsRenewalPass : public TlsRenewalInfo {
protected:
    void SetUp() override
    {
        TlsRenewalInfo::SetUp();
        if (HasFatalFailure())
            return;
        for (const char* sql : {
                 "INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG) VALUES (4, 'test-ca', "
                 "'ssl-letsencrypt', '{\"directory\":\"https://ca.invalid/dir\"}')",
                 "INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_CONFIG) VALUES (6, 'reseller-ca', "
                 "'manual', '{\"directory\":\"https://ca.invalid/dir\"}')",
                 "INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID) VALUES (8, 3, 4)",
                 "INSERT INTO SSLACCOUNTS (SA_ID, SA_CUSTOMERID, SA_PROVIDERID) VALUES (9, 3, 6)",
                 "INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_NAME, SPR_CODE, SPR_FLAGS) VALUES (5, 8, 'DV', "
                 "'dv', 1)",
                 "INSERT INTO SSLPRODUCTS (SPR_ID, SPR_ACCOUNTID, SPR_NAME, SPR_CODE) VALUES (6, 9, 'OV', 'ov')",
                 "UPDATE SSLCERTS SET SSL_PRODUCTID=5, SSL_REMINDER=0",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_LOCKED_V3) VALUES (40, 3, 'web40', 0)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_LOCKED_V3) VALUES (41, 3, 'web41', 0)",
                 "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_LOCKED_V3) VALUES (42, 3, 'web42', 2)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (50, 'a.example', 40, 1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (51, 'b.example', 41, 1)",
                 "INSERT INTO DOMAINS (D_ID, D_NAME, D_CONTRACTID, D_ENABLED) VALUES (52, 'c.example', 42, 1)",
             })
            exec(sql);
        renewal.subtractYMD(0, 0, 1);
        ahead.addYMD(0, 0, 5);
        setDates(7, ahead);
    }

    void setDates(uint64_t id, const Date& renewalDate)
    {
        auto s = conn->prepare("UPDATE SSLCERTS SET SSL_RENEWALDATE=:1 WHERE SSL_ID=:2");
        s->bindDateTime(renewalDate);
        s->bindUInt64(&id);
        s->execute();
    }

    // Another issued certificate like 7, or a new one that was never started.
    void addCert(uint64_t id, const char* name, bool issued, uint64_t product = 5)
    {
        const std::string i = std::to_string(id);
        if (issued) {
            auto s = conn->prepare(
                "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_OWNERID, SSL_STATUS, SSL_PRODUCTID, "
                "SSL_AUTORENEW, SSL_VALIDTO) SELECT :1, :2, SSL_CRT, 3, 2, :3, 1, SSL_VALIDTO FROM SSLCERTS WHERE "
                "SSL_ID=7");
            s->bindUInt64(&id);
            s->bindString(name);
            s->bindUInt64(&product);
            s->execute();
        } else {
            exec("INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_OWNERID, SSL_STATUS, SSL_PRODUCTID) VALUES (" + i + ", '" +
                 name + "', 3, 0, " + std::to_string(product) + ")");
            exec("INSERT INTO SSLCERTDOMAINS (SCD_SSLID, SCD_NAME) VALUES (" + i + ", '" + name + "')");
        }
    }

    // Subdomains of the certificate on the given domains.
    void useOn(uint64_t id, std::initializer_list<int> domains)
    {
        for (int d : domains)
            exec("INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_SSL_CERTID) VALUES (" + std::to_string(d) +
                 ", 'h" + std::to_string(id) + "', " + std::to_string(id) + ")");
    }

    size_t runs()
    {
        std::ifstream in(dir.file("runs"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    Date renewal, ahead;
};

TEST_P(TlsRenewalPass, ACertificateUsedTwiceIsCheckedOnceAndLockedOrBusyOnesNotAtAll)
{
    useOn(7, {50, 51});
    addCert(8, "locked.example", true);
    setDates(8, ahead);
    useOn(8, {52});
    addCert(9, "busy.example", true);
    setDates(9, ahead);
    exec("INSERT INTO TLSJOBS (TJ_SSLID, TJ_REQUESTED) VALUES (9, '2026-01-01 00:00:00')");
    addCert(10, "other-module.example", true, 6);
    setDates(10, ahead);

    testsupport::CaptureChannel log(Log::DEBUG);
    TlsCert::checkExpiring(*conn);
    ASSERT_TRUE(testsupport::waitUntil([&] { return text("SELECT SSL_LASTARI FROM SSLCERTS WHERE SSL_ID=7") != "<null>"; }));
    ASSERT_TRUE(testsupport::waitUntil([] { return ProcessManager::openProcesses() == 0; }));
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(logged(log, "VEVI2: not starting ARI request 'locked.example': webspace subscription disabled"), 1u);
    EXPECT_EQ(logged(log, "VEVI2: tlsjob for certificate 'busy.example' already exists"), 1u);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_LASTARI IS NOT NULL"), "1");

    // Checked within the interval: the next pass leaves it alone.
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(ProcessManager::openProcesses(), 0u);
    EXPECT_EQ(runs(), 1u);
}

TEST_P(TlsRenewalPass, ADueRenewalGetsOneJobAndANeverStartedCertificateItsKeyFirst)
{
    setDates(7, renewal);
    exec("UPDATE SSLCERTS SET SSL_AUTORENEW=1, SSL_LASTARI='2030-01-01 00:00:00' WHERE SSL_ID=7");
    useOn(7, {50, 51});
    addCert(8, "locked.example", true);
    setDates(8, renewal);
    useOn(8, {52});
    addCert(9, "manual.example", true);
    setDates(9, renewal);
    exec("UPDATE SSLCERTS SET SSL_AUTORENEW=0 WHERE SSL_ID=9");
    addCert(11, "new.example", false);
    addCert(12, "checked.example", false);
    exec("UPDATE SSLCERTS SET SSL_ORDERCHECK='2099-01-01 00:00:00' WHERE SSL_ID=12");
    addCert(13, "gone.example", false);
    exec("UPDATE SSLCERTS SET SSL_STATUS=4 WHERE SSL_ID=13");

    testsupport::CaptureChannel log(Log::DEBUG);
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "2");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_SSLID=7 AND TJ_ARI=0"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS WHERE TJ_SSLID=11"), "1");
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSLOG WHERE TL_MSG='Renewal started'"), "2");
    EXPECT_EQ(logged(log, "VEVI2: not renewing 'locked.example': webspace subscription disabled"), 1u);
    // The never started one was given its key (ec: the product's flag) and
    // a request for its name before its job.
    TlsCert fresh(*conn, 11, "en");
    ASSERT_FALSE(fresh.getKey().empty());
    EXPECT_NE(fresh.getKey().find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(text("SELECT SSL_CSR FROM SSLCERTS WHERE SSL_ID=11"), "<null>");
    EXPECT_EQ(text("SELECT SSL_KEY FROM SSLCERTS WHERE SSL_ID=11").find("PRIVATE KEY"), std::string::npos);

    // A job in progress keeps the next pass from starting another.
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), "2");
    EXPECT_EQ(logged(log, "VEVI2: tlsjob for certificate 'shop.example.org' (7) already exists"), 1u);
}

namespace {

// The passes of another panel process (peers/tls_pass_peer.cpp) over the
// test's database: started and ready once constructed, its passes run from
// go() on, and finish() waits for it to end.
class SecondPanel {
public:
    SecondPanel(const dbbackend::Backend& backend, int passes)
    {
        const std::vector<std::string> args = {TLS_PASS_PEER, backend.driverName(), backend.database(),
            backend.user() ? backend.user() : "", backend.password() ? backend.password() : "", backend.options(),
            QV_DB_DRIVER_BUILD_DIR, std::to_string(passes)};
        const testsupport::PipedChild child = testsupport::startPiped(args);
        _pid = child.pid;
        _in = child.in;
        _out = child.out;
        const std::string first = line();
        if (first != "ready")
            throw std::runtime_error("the second panel did not start: " + first + finish());
    }
    ~SecondPanel() { finish(); }

    void go()
    {
        if (write(_in, "go\n", 3) != 3)
            throw std::runtime_error("the second panel is gone");
    }
    // What it printed after "ready", and "exit N" unless it exited 0.
    std::string finish()
    {
        std::string said;
        if (_in >= 0) {
            close(_in);
            _in = -1;
        }
        if (_out >= 0) {
            char buf[512];
            ssize_t n;
            while ((n = read(_out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0)
                    said.append(buf, static_cast<size_t>(n));
            close(_out);
            _out = -1;
        }
        if (_pid > 0) {
            int st = 0;
            while (waitpid(_pid, &st, 0) < 0 && errno == EINTR) {
            }
            _pid = -1;
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                said += " exit " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        return said;
    }

private:
    std::string line()
    {
        std::string l;
        char c;
        while (read(_out, &c, 1) == 1 && c != '\n')
            l += c;
        return l;
    }

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
};

} // namespace

// Renewals that the passes of two panel processes, and two threads of this
// one, meet at once: each certificate due gets one job and one log line, a
// never started one one key too, and no pass fails (a second job refused
// ended a pass and every certificate after it). Certificates that have
// their key, and two without one; round after round, the jobs undone.
TEST_P(TlsRenewalPass, PassesOfTwoPanelProcessesStartEachRenewalOnce)
{
    Crypt::init(*conn);
    const std::string keyPem = Crypt::encrypt(tlscertpki::keyPem(pki.leafKey.get()));
    std::vector<uint64_t> keyed = {7};
    for (uint64_t id = 20; id < 26; ++id) {
        addCert(id, ("keyed" + std::to_string(id) + ".example").c_str(), true);
        keyed.push_back(id);
    }
    for (uint64_t id : keyed) {
        setDates(id, renewal);
        auto s = conn->prepare("UPDATE SSLCERTS SET SSL_KEY=:1, SSL_AUTORENEW=1, SSL_LASTARI='2030-01-01 00:00:00' "
                               "WHERE SSL_ID=:2");
        s->bindString(keyPem.c_str());
        s->bindUInt64(&id);
        s->execute();
    }
    addCert(30, "new30.example", false);
    addCert(31, "new31.example", false);
    const std::string all = std::to_string(keyed.size() + 2);

    constexpr int kRounds = 6, kThreads = 2;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        exec("DELETE FROM TLSJOBS");
        exec("DELETE FROM TLSLOG");
        SecondPanel other(*backend, 2);
        std::latch start(kThreads + 1);
        std::vector<std::string> failed(kThreads);
        std::vector<std::thread> passes;
        for (int t = 0; t < kThreads; ++t)
            passes.emplace_back([&, t] {
                start.arrive_and_wait();
                try {
                    for (int i = 0; i < 2; ++i) {
                        DB::Connection db = DbPool::getConnection();
                        TlsCert::checkExpiring(db);
                    }
                } catch (const std::exception& e) {
                    failed[t] = e.what();
                }
            });
        other.go();
        start.arrive_and_wait();
        for (std::thread& t : passes)
            t.join();
        EXPECT_EQ(other.finish(), "") << "the second panel's passes";
        for (const std::string& f : failed)
            EXPECT_EQ(f, "") << "a pass of this process";
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSJOBS"), all);
        EXPECT_EQ(text("SELECT COUNT(DISTINCT TJ_SSLID) FROM TLSJOBS"), all);
        EXPECT_EQ(text("SELECT COUNT(*) FROM TLSLOG WHERE TL_MSG='Renewal started'"), all);
        EXPECT_EQ(text("SELECT COUNT(DISTINCT TL_CERTID) FROM TLSLOG WHERE TL_MSG='Renewal started'"), all);
        EXPECT_EQ(text("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID IN (30, 31) AND SSL_KEY IS NOT NULL"), "2");
        if (HasFailure())
            break;
    }
}

QV_ON_BOTH_BACKENDS(TlsExpiry);
QV_ON_BOTH_BACKENDS(TlsRenewalInfo);
QV_ON_BOTH_BACKENDS(TlsRenewalPass);

} // namespace tlsexpiry_test
