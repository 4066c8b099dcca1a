// A certificate ordered through REST from Debian's pebble by the running
// program: the real certificate module places the order, the panel host's
// agent puts the challenge into the web space, pebble fetches it from the
// real Apache, and the issued certificate is served by Apache (openssl
// s_client shows pebble's issuer), reminded of near its end through
// Postfix's smtp-sink, renewed through pebble and removed with its deletion.
// A test journal (SQLite triggers in the panel's own database file) records
// every state the certificate's job is given, so no step has to be caught
// in passing. A host that names the product orders its certificate as
// well, and takes it along when it goes.

#include "TlsRoadFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

namespace tlsorderroad_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class TlsOrderRoad : public TlsRoad {
protected:
    // A contract with web space and the zone site.test (with www) on the
    // panel host's Apache, and a TLS account at pebble; the account's id.
    std::string startOrderingSite(const std::function<void()>& beforePanel = {})
    {
        prepare();
        providerFile("tls-pebble.json", orderingProvider());
        svc.stockPhpFpm();
        svc.stockApache(plainPort, tlsPort);
        // The panel's mails are written with the page of a resource archive
        // of the test's own.
        std::filesystem::create_directories(tmp / "res");
        const std::string page = "<html>###CONTENT###</html>";
        const auto packed = testsupport::run({"/usr/bin/cdb", "-c", tmp / "res/qv.res"},
            "+14," + std::to_string(page.size()) + ":res/_mail.html->" + page + "\n\n");
        EXPECT_EQ(packed.status, 0) << packed.out;
        extraConfig += "resource_path = res\n";
        if (beforePanel)
            beforePanel();
        startPanelRetryingOrdersEverySecond();
        manageTheWebServer();
        svc.pebble().resolveTo(address);
        customer = makeCustomer("T411");
        contract = uniqueName("to");
        json made = makeWebContract(customer, contract, 100, {{"tls", true}, {"subdomains", 5}});
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        EXPECT_TRUE(systemAccountMade(contract)) << systemAccountStatus(contract) << "\n" << log();
        json zone = api("POST", "/customers/" + customer + "/domains",
                        {{"account", contract},
                         {"domain", "site.test"},
                         {"www", true},
                         {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}}}});
        EXPECT_EQ(zone["status"], 201) << zone.dump() << log();
        json account = api("POST", "/tls/accounts",
                           {{"provider", "pebble"},
                            {"params", {{"termsOfServiceAgreed", true}, {"contact", {"ops@site.test"}}}}});
        EXPECT_EQ(account["status"], 201) << account.dump() << log();
        const std::string location = account.value("location", "");
        journal();
        return location.substr(location.rfind('/') + 1);
    }

    // Every state a job is given, and every job made, in order.
    void journal()
    {
        sql("CREATE TABLE JOBWALK (W_ID INTEGER PRIMARY KEY AUTOINCREMENT, W_JOB INTEGER, W_STATE INTEGER, "
            "W_NEW INTEGER)");
        sql("CREATE TRIGGER JOBWALK_NEW AFTER INSERT ON TLSJOBS BEGIN INSERT INTO JOBWALK (W_JOB, W_STATE, W_NEW) "
            "VALUES (NEW.TJ_ID, NEW.TJ_STATUS, 1); END");
        sql("CREATE TRIGGER JOBWALK_STATE AFTER UPDATE OF TJ_STATUS ON TLSJOBS WHEN NEW.TJ_STATUS <> OLD.TJ_STATUS "
            "BEGIN INSERT INTO JOBWALK (W_JOB, W_STATE, W_NEW) VALUES (NEW.TJ_ID, NEW.TJ_STATUS, 0); END");
    }
    // The states of the jobs made from journal entry `from` on, "job:state"
    // joined by " ", a new job marked "+".
    std::string walk(const std::string& from = "0")
    {
        std::string rows = query("SELECT W_JOB, W_STATE, W_NEW FROM JOBWALK WHERE W_ID > " + from + " ORDER BY W_ID");
        std::istringstream in(rows);
        std::string line, out;
        std::map<std::string, int> jobs;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string job, state, isNew;
            std::getline(fields, job, '|');
            std::getline(fields, state, '|');
            std::getline(fields, isNew, '|');
            const int n = jobs.emplace(job, static_cast<int>(jobs.size()) + 1).first->second;
            out += (out.empty() ? "" : " ") + std::string(isNew == "1" ? "+" : "") + std::to_string(n) + ":" + state;
        }
        return out;
    }
    std::string lastWalkEntry()
    {
        std::string id = query("SELECT COALESCE(MAX(W_ID), 0) FROM JOBWALK");
        id.erase(id.find_last_not_of("\r\n") + 1);
        return id;
    }

    std::string one(const std::string& statement)
    {
        std::string out = query(statement);
        out.erase(out.find_last_not_of("\r\n") + 1);
        return out;
    }

    // What Apache serves for the name: serial and issuer.
    std::string served(const std::string& name)
    {
        return testsupport::run({"/bin/sh", "-c",
            "/usr/bin/openssl s_client -connect " + address + ":" + std::to_string(tlsPort) + " -servername " + name +
                " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -serial -issuer"}).out;
    }
    static std::string serialOfPem(const std::string& pem)
    {
        return testsupport::run({"/usr/bin/openssl", "x509", "-noout", "-serial"}, pem).out;
    }
    // The issuer's name of pebble's current intermediate, as openssl prints
    // it in an "issuer=" line.
    std::string pebbleIssuer(const std::string& certPem)
    {
        std::string issuer = testsupport::run({"/usr/bin/openssl", "x509", "-noout", "-issuer"}, certPem).out;
        issuer.erase(issuer.find_last_not_of("\r\n") + 1);
        return issuer;
    }

    // The certificate as the order made it: id (encrypted), number.
    struct Ordered {
        std::string id;
        std::string number;
    };
    Ordered order(const std::string& account, const json& extra = json::object())
    {
        json body = {{"account", account},
                     {"product", "dv"},
                     {"skipDnsCheck", true},
                     {"newCsr", {{"commonName", "www.site.test"}, {"san", {"www.site.test", "site.test"}}}}};
        body.update(extra);
        json made = api("POST", "/tls/certs", body);
        EXPECT_EQ(made["status"], 201) << made.dump() << log();
        const std::string location = made.value("location", "");
        return {location.substr(location.rfind('/') + 1), one("SELECT MAX(SSL_ID) FROM SSLCERTS")};
    }

    std::string customer;
    std::string contract;
};

} // namespace

TEST_F(TlsOrderRoad, AnOrderedCertificateIsIssuedByPebbleServedRemindedRenewedAndRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const std::string account = startOrderingSite();
    ASSERT_FALSE(HasFailure()) << log();
    // The reminders of the panel's owner go out through smtp-sink.
    std::string spool;
    const int sink = svc.startSmtpSink("", &spool);
    sql("UPDATE RESELLERS SET RES_MAILSENDER='panel@site.test', RES_MAIL_METHOD=1, RES_SMTP_HOST='127.0.0.1', "
        "RES_SMTP_PORT=" + std::to_string(sink));

    const Ordered cert = order(account, {{"reminderEmail", "certs@site.test"}});
    ASSERT_FALSE(cert.id.empty());
    // The names of the request reached the certificate.
    EXPECT_EQ(query("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + cert.number + " ORDER BY SCD_NAME"),
              "site.test\nwww.site.test\n");

    // Pebble validates over HTTP from the web space and issues; the job
    // walks from the order through the validation to the issuance, and is
    // gone once done.
    ASSERT_TRUE(waitFor([&] { return one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + cert.number) == "2"; },
                        120))
        << walk() << "\n" << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << log();
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM TLSJOBS") == "0"; })) << query("SELECT * FROM TLSJOBS");
    const std::string walked = walk();
    EXPECT_TRUE(walked == "+1:0 1:1 1:2 1:4 1:5" || walked == "+1:0 1:2 1:4 1:5") << walked;
    EXPECT_EQ(one("SELECT COUNT(*) FROM SSLFILEAUTH"), "0") << "the challenge stays after the validation";

    // Apache serves it for both names, with pebble's issuer.
    const std::string issued = one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + cert.number);
    const std::string serial = serialOfPem(issued);
    const std::string issuer = pebbleIssuer(issued);
    ASSERT_NE(issuer.find("Pebble"), std::string::npos) << issuer;
    for (const char* name : {"www.site.test", "site.test"})
        EXPECT_TRUE(RealService::eventually([&] {
            const std::string now = served(name);
            return now.find(serial) != std::string::npos && now.find(issuer) != std::string::npos;
        })) << name << ": " << served(name) << "\n" << serial << issuer << "\n" << log();

    // Near its end (the warning date back-dated): the reminder goes to its
    // address once, on the next pass over the certificates.
    sql("UPDATE SSLCERTS SET SSL_WARNDATE1='2026-01-01 00:00:00', SSL_REMINDERSENT=NULL WHERE SSL_ID=" + cert.number);
    ASSERT_EQ(api("PATCH", "/tls/certs/" + cert.id, {{"comment", "reminded"}})["status"], 204) << log();
    auto sunk = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(spool))
            out.push_back(testsupport::readFile(e.path()));
        return out;
    };
    // The sink's file is there from the transaction's first command: read
    // once it holds the mail's text.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> mails = sunk();
        return mails.size() == 1 && mails[0].find("www.site.test") != std::string::npos;
    })) << log();
    EXPECT_NE(sunk()[0].find("certs@site.test"), std::string::npos) << sunk()[0];
    EXPECT_NE(sunk()[0].find("www.site.test"), std::string::npos) << sunk()[0];
    ASSERT_EQ(api("PATCH", "/tls/certs/" + cert.id, {{"comment", "reminded again"}})["status"], 204);
    EXPECT_EQ(sunk().size(), 1u);

    // Pebble hands an account's valid authorizations to its next order of
    // the same names at random, and the certificate module answers the
    // challenge of such an authorization again, which pebble refuses. The
    // renewal goes through a second account of the customer at pebble, so
    // that it is validated from the web space as the first order was.
    json other = api("POST", "/tls/accounts",
                     {{"provider", "pebble"}, {"params", {{"termsOfServiceAgreed", true}, {"contact", {"ops@site.test"}}}}});
    ASSERT_EQ(other["status"], 201) << other.dump() << log();
    sql("UPDATE SSLCERTS SET SSL_PRODUCTID=(SELECT MAX(SPR_ID) FROM SSLPRODUCTS) WHERE SSL_ID=" + cert.number);
    ASSERT_EQ(one("SELECT COUNT(DISTINCT SPR_ACCOUNTID) FROM SSLPRODUCTS"), "2");
    // Its renewal date come, two passes at once start one renewal: one
    // job, one order at pebble, and Apache serves the new certificate.
    const std::string before = lastWalkEntry();
    const std::string requested = "SELECT COUNT(*) FROM TLSLOG WHERE TL_CERTID=" + cert.number +
                                  " AND TL_MSG='Certificate requested (certwright)'";
    ASSERT_EQ(one(requested), "1");
    sql("UPDATE SSLCERTS SET SSL_RENEWALDATE='2026-01-01 00:00:00' WHERE SSL_ID=" + cert.number);
    auto touch = [&](const std::string& comment) {
        return api("PATCH", "/tls/certs/" + cert.id, {{"comment", comment}})["status"];
    };
    auto first = std::async(std::launch::async, touch, "renew a");
    auto second = std::async(std::launch::async, touch, "renew b");
    EXPECT_EQ(first.get(), 204);
    EXPECT_EQ(second.get(), 204);
    ASSERT_TRUE(waitFor([&] {
        const std::string now = one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + cert.number);
        return !now.empty() && serialOfPem(now) != serial;
    }, 120)) << walk(before) << "\n" << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << log();
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM TLSJOBS") == "0"; })) << query("SELECT * FROM TLSJOBS");
    const std::string renewal = walk(before);
    EXPECT_EQ(renewal.rfind("+1:0 ", 0), 0u) << renewal;
    EXPECT_EQ(renewal.find("+2"), std::string::npos) << renewal;
    EXPECT_EQ(one(requested), "2") << query("SELECT * FROM TLSLOG");
    const std::string renewedSerial =
        serialOfPem(one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + cert.number));
    EXPECT_TRUE(RealService::eventually([&] { return served("www.site.test").find(renewedSerial) != std::string::npos; }))
        << served("www.site.test") << "\n" << renewedSerial << "\n" << log();

    // Deleted: Apache no longer serves it, and its row and files go.
    const std::string fileName = one("SELECT SSL_FILENAME FROM SSLCERTS WHERE SSL_ID=" + cert.number);
    ASSERT_FALSE(fileName.empty());
    json gone = api("DELETE", "/tls/certs/" + cert.id);
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] {
        const std::string now = served("www.site.test");
        return now.find("serial=") != std::string::npos && now.find(renewedSerial) == std::string::npos;
    })) << served("www.site.test") << "\n" << log();
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=" + cert.number) == "0"; }))
        << query("SELECT SSL_ID, SSL_STATUS FROM SSLCERTS") << log();
    struct stat st {};
    EXPECT_TRUE(waitFor([&] {
        return ::stat(svc.path("/etc/apache2/quintovale/ssl/" + fileName + ".crt").c_str(), &st) != 0;
    })) << fileName;
}

TEST_F(TlsOrderRoad, TheIssuedCertificateServesSmtpImapAndFtpAndGoesOnceTheyLetGo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the mail and FTP daemons run as root";
    const std::string account = startOrderingSite([&] {
        svc.startPostfix();
        svc.prepareDovecot();
        svc.prepareProftpd();
        // The main script of the source tree, pointed at this host's
        // ProFTPD programs before it loads.
        const std::string lua = tmp / "lua";
        ::mkdir(lua.c_str(), 0755);
        std::ofstream(lua + "/quintovale.lua") << "QV = QV or {}\nQV.quintovale = QV.quintovale or {}\n"
                                               << "QV.quintovale.proftpd_prefix = " << luaText(RealService::proftpdPrefix())
                                               << "\ndofile(" << luaText(QV_LUA_SCRIPT) << ")\n";
        setenv("QV_LUA_PATH", lua.c_str(), 1);
        setenv("QV_LUA_PORTS", (std::string(getenv("QV_LUA_PORTS")) + "," + svc.luaPortsEnv() + ",21=" +
                                std::to_string(svc.ftpPort())).c_str(), 1);
    });
    ASSERT_FALSE(HasFailure()) << log();
    const Ordered cert = order(account);
    ASSERT_TRUE(waitFor([&] { return one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + cert.number) == "2"; },
                        120))
        << walk() << "\n" << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << log();
    const std::string issued = one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + cert.number);
    const std::string serial = serialOfPem(issued);
    const std::string issuer = pebbleIssuer(issued);

    auto presented = [&](const std::string& protocol, int port, const std::string& quit) {
        return testsupport::run({"/bin/sh", "-c",
            "echo '" + quit + "' | /usr/bin/openssl s_client -starttls " + protocol + " -connect 127.0.0.1:" +
                std::to_string(port) + " 2>/dev/null | /usr/bin/openssl x509 -noout -serial -issuer"}).out;
    };
    auto shows = [&](const std::string& text) {
        return text.find(serial) != std::string::npos && text.find(issuer) != std::string::npos;
    };
    for (const char* kind : {"MAILSERVERS, SERVERS WHERE MS_SERVERID=SRV_ID AND SRV_HOSTID='localhost' AND MS_FOUND=1",
                             "POP3IMAPSERVERS, SERVERS WHERE PI_SERVERID=SRV_ID AND SRV_HOSTID='localhost' AND PI_FOUND=1",
                             "FTPSERVERS, SERVERS WHERE FTP_SERVERID=SRV_ID AND SRV_HOSTID='localhost' AND FTP_FOUND=1"})
        ASSERT_TRUE(waitFor([&] { return one(std::string("SELECT COUNT(*) FROM ") + kind) == "1"; })) << kind << log();
    const json tls = {{"enabled", true}, {"certificate", cert.id}};
    json smtp = api("PATCH", "/servers/localhost/mail/smtp", {{"managed", true}, {"hostname", "www.site.test"}, {"tls", tls}});
    ASSERT_EQ(smtp["status"], 204) << smtp.dump() << log();
    EXPECT_TRUE(RealService::eventually([&] { return shows(presented("smtp", svc.smtpPort(), "QUIT")); }))
        << presented("smtp", svc.smtpPort(), "QUIT") << "\n" << log();

    json imap = api("PATCH", "/servers/localhost/mail/imap", {{"managed", true}, {"hostname", "www.site.test"}, {"tls", tls}});
    ASSERT_EQ(imap["status"], 204) << imap.dump() << log();
    ASSERT_TRUE(RealService::eventually([&] {
        return testsupport::readFile(svc.path("/etc/dovecot/local.conf")).find("ssl_cert") != std::string::npos;
    })) << testsupport::readFile(svc.path("/etc/dovecot/local.conf")) << log();
    svc.startDovecot();
    EXPECT_TRUE(RealService::eventually([&] { return shows(presented("imap", svc.imapPort(), "a LOGOUT")); }))
        << presented("imap", svc.imapPort(), "a LOGOUT") << "\n" << log();

    json ftp = api("PATCH", "/servers/localhost/ftp", {{"managed", true}, {"tls", tls}});
    ASSERT_EQ(ftp["status"], 204) << ftp.dump() << log();
    ASSERT_TRUE(waitFor([&] { return one("SELECT FTP_STATUS FROM FTPSERVERS") == "1"; }))
        << query("SELECT FTP_STATUS, FTP_STATUSMSG FROM FTPSERVERS") << log();
    svc.startProftpd();
    EXPECT_TRUE(RealService::eventually([&] { return shows(presented("ftp", svc.ftpPort(), "QUIT")); }))
        << presented("ftp", svc.ftpPort(), "QUIT") << "\n" << log();

    // While a service uses it, it stays; once they let go, it goes.
    json refused = api("DELETE", "/tls/certs/" + cert.id);
    EXPECT_NE(refused.dump().find("Certificate is used by at least one service"), std::string::npos) << refused.dump();
    const json off = {{"enabled", false}};
    EXPECT_EQ(api("PATCH", "/servers/localhost/mail/smtp", {{"tls", off}})["status"], 204) << log();
    EXPECT_EQ(api("PATCH", "/servers/localhost/mail/imap", {{"tls", off}})["status"], 204) << log();
    EXPECT_EQ(api("PATCH", "/servers/localhost/ftp", {{"tls", off}})["status"], 204) << log();
    json gone = api("DELETE", "/tls/certs/" + cert.id);
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=" + cert.number) == "0"; }))
        << query("SELECT SSL_ID, SSL_STATUS FROM SSLCERTS") << log();
    // Postfix no longer offers TLS at all (openssl would wait for an offer
    // that never comes).
    auto offers = [&] {
        return testsupport::run({"/usr/bin/python3", "-c",
            "import smtplib, sys\ns = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=10)\ns.ehlo()\n"
            "print('starttls' if s.has_extn('starttls') else 'plain', end='')\ns.quit()",
            std::to_string(svc.smtpPort())}).out;
    };
    EXPECT_TRUE(RealService::eventually([&] { return offers() == "plain"; })) << offers();
}

// A host that names the free product of the customer's account at pebble:
// the certificate is ordered for the host's name, validated from the web
// space, issued, switched on for the host and served by Apache, offered
// among the host's certificate choices, and removed with the host.
TEST_F(TlsOrderRoad, AHostsTlsProductOrdersItsCertificateWhichGoesWithTheHost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    startOrderingSite();
    ASSERT_FALSE(HasFailure()) << log();
    // Whether the contract still waited for its web server's report when
    // the order was placed (the job is marked as being processed just
    // before the module is asked).
    sql("CREATE TABLE ORDERPLACED (O_WAITING INTEGER)");
    sql("CREATE TRIGGER ORDERPLACED_SEEN AFTER UPDATE OF TJ_PROCESSING ON TLSJOBS WHEN NEW.TJ_PROCESSING IS NOT NULL "
        "BEGIN INSERT INTO ORDERPLACED SELECT COALESCE(HC_UPDATESTATUS, 0) FROM HOSTINGCONTRACTS WHERE HC_NAME='" +
        contract + "'; END");
    const std::string before = lastWalkEntry();
    // The host is the customer's: the key acts for it.
    auto asCustomer = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
        json req = request(method, path, body);
        req["headers"]["X-Customer-ID"] = customer;
        return browser(req);
    };
    json made = asCustomer("POST", "/domains/site.test",
                           {{"host", "shop"},
                            {"web", {{"enabled", true}, {"type", "webspace"}, {"target", "htdocs"}, {"tlsProduct", "dv"}}}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    const std::string number = one("SELECT MAX(SSL_ID) FROM SSLCERTS");
    ASSERT_FALSE(number.empty()) << query("SELECT * FROM SSLCERTS");
    EXPECT_EQ(query("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=" + number), "shop.site.test\n");

    ASSERT_TRUE(waitFor([&] { return one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + number) == "2"; }, 120))
        << walk(before) << "\n" << query("SELECT * FROM TLSJOBS") << query("SELECT * FROM TLSLOG") << log();
    // Placed once, after the host was served, and validated at the first
    // attempt.
    EXPECT_EQ(query("SELECT O_WAITING FROM ORDERPLACED"), "0\n") << walk(before);
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM TLSJOBS") == "0"; })) << query("SELECT * FROM TLSJOBS");
    const std::string walked = walk(before);
    EXPECT_TRUE(walked == "+1:0 1:1 1:2 1:4 1:5" || walked == "+1:0 1:2 1:4 1:5") << walked;
    EXPECT_TRUE(waitFor([&] {
        return one("SELECT SD_SSL_CERTID FROM SUBDOMAINS WHERE SD_HOST='shop'") == number;
    })) << query("SELECT SD_HOST, SD_WEBCONFIG, SD_SSL_WEBCONFIG, SD_SSL_CERTID FROM SUBDOMAINS");
    const std::string issued = one("SELECT SSL_CRT FROM SSLCERTS WHERE SSL_ID=" + number);
    const std::string serial = serialOfPem(issued);
    const std::string issuer = pebbleIssuer(issued);
    ASSERT_NE(issuer.find("Pebble"), std::string::npos) << issuer;
    EXPECT_TRUE(RealService::eventually([&] {
        const std::string now = served("shop.site.test");
        return now.find(serial) != std::string::npos && now.find(issuer) != std::string::npos;
    })) << served("shop.site.test") << "\n" << serial << issuer << "\n" << log();

    json choices = asCustomer("GET", "/domains/site.test/shop?show=tls");
    ASSERT_EQ(choices["status"], 200) << choices.dump();
    const json& offered = choices["body"]["data"]["tlsCertificates"];
    ASSERT_EQ(offered.size(), 1u) << choices.dump();
    EXPECT_NE(offered[0].dump().find("shop.site.test"), std::string::npos) << choices.dump();
    EXPECT_EQ(choices["body"]["data"]["web"]["tlsCertificate"]["id"], offered[0]["id"]) << choices.dump();

    const std::string fileName = one("SELECT SSL_FILENAME FROM SSLCERTS WHERE SSL_ID=" + number);
    ASSERT_FALSE(fileName.empty());
    json gone = asCustomer("DELETE", "/domains/site.test/shop");
    ASSERT_EQ(gone["status"], 200) << gone.dump() << log();
    EXPECT_TRUE(waitFor([&] { return one("SELECT COUNT(*) FROM SSLCERTS WHERE SSL_ID=" + number) == "0"; }))
        << query("SELECT SSL_ID, SSL_STATUS FROM SSLCERTS") << log();
    struct stat st {};
    EXPECT_TRUE(waitFor([&] {
        return ::stat(svc.path("/etc/apache2/quintovale/ssl/" + fileName + ".crt").c_str(), &st) != 0;
    })) << fileName;
    EXPECT_TRUE(RealService::eventually([&] { return served("shop.site.test").find(serial) == std::string::npos; }))
        << served("shop.site.test");
}

// The authority (here: the module that speaks for it, a wrapper of the
// test's own around the real one, since pebble cannot be made to send such
// tokens) hands out challenges that name a path out of the challenge
// directory or a domain of another web space: nothing is written anywhere,
// no agent is asked, and the order ends as failed with the reason.
TEST_F(TlsOrderRoad, ChallengesThatLeaveTheChallengeDirectoryOrTheCertificatesNamesWriteNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "web spaces are Linux users";
    const std::string answers = tmp / "hostile";
    const std::string account = startOrderingSite([&] {
        std::filesystem::create_directories(answers);
        const std::string module = "/usr/lib/quintovale/tls/certwright.vevi";
        std::filesystem::rename(module, module + ".real");
        // The order's first name picks the answer; every other command goes
        // to the real module.
        std::ofstream(module) << "#!/bin/sh\n"
                              << "case \"$*\" in *requestCertificate*)\n"
                              << "  request=$(/bin/cat)\n"
                              << "  for f in '" << answers << "'/*; do\n"
                              << "    case \"$request\" in *\"\\\"domains\\\":[\\\"$(/usr/bin/basename \"$f\")\\\"\"*) "
                              << "/bin/cat \"$f\"; exit 0;; esac\n"
                              << "  done\n"
                              << "  echo '{\"success\": false, \"final\": true, \"detail\": \"no answer\"}'; exit 0;;\n"
                              << "esac\n"
                              << "exec " << module << ".real \"$@\"\n";
        ::chmod(module.c_str(), 0755);
    });
    ASSERT_FALSE(HasFailure()) << log();
    // Another customer's web space on the same Apache.
    const std::string otherCustomer = makeCustomer("T412");
    const std::string otherContract = uniqueName("tx");
    ASSERT_EQ(makeWebContract(otherCustomer, otherContract, 100)["status"], 201) << log();
    ASSERT_TRUE(systemAccountMade(otherContract)) << log();
    ASSERT_EQ(api("POST", "/customers/" + otherCustomer + "/domains",
                  {{"account", otherContract}, {"domain", "other.test"}, {"web", {{"enabled", true}, {"type", "webspace"},
                                                                                   {"target", "htdocs"}}}})["status"],
              201)
        << log();

    auto challenge = [](const std::string& domain, const std::string& path) {
        return json{{"success", true},
                    {"uniqueId", 1},
                    {"order", {{"status", "validationsLoaded"}}},
                    {"validations", json::array({{{"domain", domain},
                                                  {"expires", "2027-01-01T00:00:00Z"},
                                                  {"challenges", json::array({{{"method", "file"},
                                                                               {"path", path},
                                                                               {"contents", "owned"}}})}}})}}
            .dump();
    };
    struct Case {
        std::string name; // the order's only name
        std::string answer;
        std::string reason;
    } cases[] = {
        {"site.test", challenge("site.test", "/.well-known/acme-challenge/../../../../qvhostile"),
         "Validation file outside /.well-known/acme-challenge"},
        {"www.site.test", challenge("other.test", "/.well-known/acme-challenge/qvhostile"),
         "Validation for a domain the certificate does not name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(answers + "/" + c.name) << c.answer;
        const Ordered cert = order(account, {{"newCsr", {{"commonName", c.name}}}});
        ASSERT_TRUE(waitFor([&] {
            return one("SELECT SSL_ORDERSTATUS FROM SSLCERTS WHERE SSL_ID=" + cert.number) == "2";
        })) << query("SELECT * FROM TLSJOBS") << log();
        EXPECT_NE(one("SELECT SSL_ORDERMSG FROM SSLCERTS WHERE SSL_ID=" + cert.number).find(c.reason),
                  std::string::npos)
            << one("SELECT SSL_ORDERMSG FROM SSLCERTS WHERE SSL_ID=" + cert.number);
        EXPECT_EQ(one("SELECT SSL_STATUS FROM SSLCERTS WHERE SSL_ID=" + cert.number), "0");
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM SSLFILEAUTH"), "0");
    EXPECT_EQ(log().find("QV.web.addValidation"), std::string::npos) << log();
    const auto found = testsupport::run({"/usr/bin/find", svc.root(), "/home", "/etc", "-name", "qvhostile"});
    EXPECT_EQ(found.out, "") << found.out;
}

} // namespace tlsorderroad_test
