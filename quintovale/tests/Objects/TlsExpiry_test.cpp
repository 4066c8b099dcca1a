// The certificates' expiry pass on SQLite and on the suite's MariaDB: the
// reminder of a back-dated warning date reaches Postfix's smtp-sink through
// the reseller's SMTP settings, once per warning date; and the renewal
// information a module double answers (a script in the place of the
// certificate module's "checkAri", which the test CA does not offer) runs
// in its own process group of at most 15, keeps secrets out of the log and
// records the check.

#include "PanelMailFixture.h"
#include "ServiceObjectFixture.h"
#include "TlsCertPki.h"

#include "server/Objects/NotInBuild.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/VeviRi.h"

#include "common/ProcessManager.h"

#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Configuration.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace tlsexpiry_test {

using nlohmann::json;
using Objects::TlsCert;
using namespace tlscertpki;

namespace {

// Certificate 7 of customer 3 (whose reseller 2 sends through smtp-sink),
// valid for ten more days.
class TlsExpiry : public panelmailtest::PanelMailDb {
protected:
    void SetUp() override
    {
        PanelMailDb::SetUp();
        Cert leaf = pki.leafFor(pki.leafKey.get(), "shop.example.org", -80, 10);
        std::unique_ptr<DB::Statement> s(conn->prepare(
            "INSERT INTO SSLCERTS (SSL_ID, SSL_NAME, SSL_CRT, SSL_OWNERID, SSL_STATUS, SSL_ISSUER, SSL_VALIDFROM, "
            "SSL_VALIDTO, SSL_REMINDER, SSL_REMINDERADDR, SSL_WARNDATE1, SSL_WARNDATE2) VALUES (7, 'shop.example.org', "
            ":1, 3, 2, 'Test Intermediate', :2, :3, 2, 'certs@example.org', :4, :5)"));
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

    size_t logged(const testsupport::CaptureChannel& log, const std::string& part)
    {
        size_t n = 0;
        for (const auto& [level, line] : log.got)
            n += line.find(part) != std::string::npos;
        return n;
    }

    Pki pki;
    std::string pem;
};

} // namespace

TEST_P(TlsExpiry, AReminderReachesItsAddressOncePerWarningDate)
{
    RealService svc;
    std::string spool;
    const int port = svc.startSmtpSink("", &spool);
    panelmailtest::MailLoop lt;
    cURLpp::init(nullptr, 3);
    cURLpp::init(&lt.loop, 3);
    reseller(2, "RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT",
             "'panel@reseller.example', 1, '127.0.0.1', " + std::to_string(port));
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
        std::unique_ptr<DB::Statement> s(conn->prepare("UPDATE SSLCERTS SET SSL_REMINDERSENT=:1, SSL_WARNDATE2=:2"));
        s->bindDateTime(sentAt);
        s->bindDateTime(warn2);
        s->execute();
    }
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(logged(log, "sent notification"), 2u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return sinkFiles(spool).size() == 2; }));

    // Reminders switched off: nothing.
    exec("UPDATE SSLCERTS SET SSL_REMINDER=0, SSL_REMINDERSENT=NULL");
    TlsCert::checkExpiring(*conn);
    EXPECT_EQ(logged(log, "sent notification"), 2u);
    cURLpp::cleanup();
}

TEST_P(TlsExpiry, OnlyLiveUsersOfTheOwnerWithTheRightGetIt)
{
    RealService svc;
    std::string spool;
    const int port = svc.startSmtpSink("", &spool);
    panelmailtest::MailLoop lt;
    cURLpp::init(nullptr, 3);
    cURLpp::init(&lt.loop, 3);
    reseller(2, "RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT",
             "'panel@reseller.example', 1, '127.0.0.1', " + std::to_string(port));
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
    cURLpp::cleanup();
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

TEST_P(TlsRenewalInfo, AWindowThatHasBegunAsksForARenewalAndRecordsNoCheck)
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
        exec("UPDATE SSLCERTS SET SSL_LASTARI=NULL");
        const json result = {{"suggestedWindow", {{"start", c.start}, {"end", c.end}}}};
        bool asked = false;
        try {
            TlsCert::ariResult(std::make_unique<TlsCert>(*conn, 7, "en"), result);
        } catch (const Objects::NotInBuildError&) {
            // The renewal is an order job of a subsystem this build lacks.
            asked = true;
        }
        EXPECT_EQ(asked, c.renewal) << c.what;
        EXPECT_EQ(text("SELECT SSL_LASTARI FROM SSLCERTS") == "<null>", c.renewal) << c.what;
    }
}

QV_ON_BOTH_BACKENDS(TlsExpiry);
QV_ON_BOTH_BACKENDS(TlsRenewalInfo);

} // namespace tlsexpiry_test
