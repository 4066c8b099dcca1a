// The panel resource over real HTTP with API keys on SQLite and MariaDB:
// the panel-wide switches stored and sent to a connected agent, the
// caller's own mail settings with the SMTP password stored encrypted, the
// caller's own mail templates, and who may use which route.

#include "RestFixture.h"
#include "MailOutbox.h"
#include "Rest/OutsideSmtp.h"

#include "libtessel/Socket/Http/cURLpp.h"

#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/IpAddress.h"

#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <map>
#include <set>
#include <sstream>

using namespace resttest;

namespace panelsettings_test {

class RestPanel : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        // The items the panel's facts and its bill of materials read: the
        // driver modules and the resources of this build.
        ASSERT_TRUE(loadInstallationConfig(dir, GetParam()));
    }
    size_t count(const std::string& sql) { return std::stoul(text(sql)); }
};

TEST_P(RestPanel, SwitchesAreStoredReadBackAndSentToTheAgent)
{
    Reply fresh = get(kAdminKey, "/panel");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(fresh.doc["maintenance"], false);
    EXPECT_EQ(fresh.doc["sendCrashInfo"], false);
    EXPECT_EQ(fresh.doc["sendServerInfo"], false);
    EXPECT_FALSE(fresh.doc.contains("reportId"));
    EXPECT_FALSE(fresh.doc.contains("success")) << "the panel's facts come without the wrapper";
    EXPECT_EQ(fresh.doc.value("commit", "").size(), 9u) << fresh.body;
    EXPECT_FALSE(fresh.doc.value("database", "").empty()) << fresh.body;
    EXPECT_NE(fresh.doc.value("databaseDriver", "").find(" ("), std::string::npos) << fresh.body;

    connectAgent();
    exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('report_id', 'r-77')");
    Reply on = call(kAdminKey, "PATCH", "/panel", json{{"sendCrashInfo", true}, {"maintenance", true}});
    ASSERT_EQ(on.status, 204) << on.body;
    EXPECT_EQ(nextCommand("QV.panel.settings"), (json{{"crashReportEnabled", true}}));
    const std::string consentTime = text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='report_crash_info'");
    EXPECT_FALSE(consentTime.empty());
    Reply read = get(kAdminKey, "/panel");
    EXPECT_EQ(read.doc["maintenance"], true);
    EXPECT_EQ(read.doc["sendCrashInfo"], true);
    EXPECT_EQ(read.doc["reportId"], "r-77");

    // A save that names only maintenance still sends the stored consent,
    // and keeps the consent's first time; with no consent in the object
    // the report id goes.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/panel", json{{"maintenance", false}}).status, 204);
    EXPECT_EQ(nextCommand("QV.panel.settings"), (json{{"crashReportEnabled", true}}));
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='maintenance'"), "0");
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='report_crash_info'"), consentTime);
    EXPECT_EQ(count("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='report_id'"), 0u);

    ASSERT_EQ(call(kAdminKey, "PATCH", "/panel", json{{"sendCrashInfo", false}}).status, 204);
    EXPECT_EQ(nextCommand("QV.panel.settings"), (json{{"crashReportEnabled", false}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='report_crash_info'"), 0u);

    // Bad input stores nothing and sends nothing.
    struct Bad {
        json body;
        const char* key;
        const char* text;
    } bad[] = {
        {json{{"maintenance", "true"}}, "maintenance", "Invalid input"},
        {json{{"maintenance", 1}}, "maintenance", "Invalid input"},
        {json{{"sendServerInfo", nullptr}}, "sendServerInfo", "Invalid input"},
        {json{{"reportId", "mine"}}, "reportId", "Unexpected input"},
    };
    for (const Bad& b : bad) {
        Reply r = call(kAdminKey, "PATCH", "/panel", b.body);
        EXPECT_EQ(r.status, 400) << b.body.dump() << r.body;
        EXPECT_NE(r.body.find(b.text), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(b.key), std::string::npos) << r.body;
    }
    EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='maintenance'"), "0");
    EXPECT_FALSE(nextPacket("QV.panel.settings"));
}

// A maintenance row holding neither 0 nor 1 (written by hand, say) reads as
// off, and a save writes what the flag says, whichever it is.
TEST_P(RestPanel, AStrayMaintenanceValueIsRewrittenBySave)
{
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "switched on" : "switched off");
        exec("DELETE FROM QUINTOVALE WHERE QV_KEY='maintenance'");
        exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', '2')");
        EXPECT_EQ(get(kAdminKey, "/panel").doc["maintenance"], false);
        ASSERT_EQ(call(kAdminKey, "PATCH", "/panel", json{{"maintenance", on}}).status, 204);
        EXPECT_EQ(text("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='maintenance'"), on ? "1" : "0");
        EXPECT_EQ(get(kAdminKey, "/panel").doc["maintenance"], on);
    }
}

TEST_P(RestPanel, MailSettingsAreTheCallersOwnAndThePasswordIsNeverInTheClear)
{
    const std::string password = "Sm7p-secret-passw0rd";
    Reply none = get(kResellerKey, "/panel/mail/settings");
    ASSERT_EQ(none.status, 401) << "a reseller without the settings right";
    grant(2, Rights::PANEL_SETTINGS);
    none = get(kResellerKey, "/panel/mail/settings");
    ASSERT_EQ(none.status, 200) << none.body;
    // The reseller may have a row from its numbering already; its mail
    // columns are empty either way.
    EXPECT_EQ(none.doc["data"]["method"], "sendmail");
    EXPECT_FALSE(none.doc["data"].contains("smtp"));

    Reply saved = call(kResellerKey, "PATCH", "/panel/mail/settings",
                       json{{"method", "smtp"},
                            {"address", "panel@reseller.example"},
                            {"name", "Reseller Panel"},
                            {"footer", "R100\nhosting"},
                            {"smtp",
                             {{"server", "mail.reseller.example"},
                              {"port", 587},
                              {"login", "relay"},
                              {"password", password},
                              {"encryption", "starttls"}}}});
    ASSERT_EQ(saved.status, 204) << saved.body;
    const std::string stored = text("SELECT RES_SMTP_PASSWORD FROM RESELLERS WHERE RES_CUSTOMERID=2");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_EQ(Crypt::decrypt(stored), password);
    EXPECT_EQ(text("SELECT RES_MAIL_METHOD FROM RESELLERS WHERE RES_CUSTOMERID=2"), "1");
    EXPECT_EQ(text("SELECT RES_SMTP_ENCRYPT FROM RESELLERS WHERE RES_CUSTOMERID=2"), "1");

    Reply read = get(kResellerKey, "/panel/mail/settings");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.doc["data"]["smtp"],
              (json{{"server", "mail.reseller.example"}, {"port", 587}, {"login", "relay"}, {"encryption", "starttls"}}));
    EXPECT_EQ(read.doc["data"]["footer"], "R100\nhosting");
    EXPECT_EQ(read.body.find(password), std::string::npos) << read.body;
    EXPECT_EQ(read.body.find(stored), std::string::npos) << read.body;
    // The administrator's own settings are apart from the reseller's.
    Reply admin = get(kAdminKey, "/panel/mail/settings");
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_FALSE(admin.doc["data"].contains("address")) << admin.body;

    // Switching to sendmail keeps the SMTP columns; switching back without
    // a password keeps the stored one. The longest password the rules
    // allow is stored whole.
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings", json{{"method", "sendmail"}}).status, 204);
    Reply sendmail = get(kResellerKey, "/panel/mail/settings");
    EXPECT_FALSE(sendmail.doc["data"].contains("smtp")) << sendmail.body;
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings", json{{"method", "smtp"}}).status, 204);
    EXPECT_EQ(Crypt::decrypt(text("SELECT RES_SMTP_PASSWORD FROM RESELLERS WHERE RES_CUSTOMERID=2")), password);
    const std::string longest(100, 'p');
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings", json{{"smtp", {{"password", longest}}}}).status, 204);
    EXPECT_EQ(Crypt::decrypt(text("SELECT RES_SMTP_PASSWORD FROM RESELLERS WHERE RES_CUSTOMERID=2")), longest);

    struct Bad {
        json body;
        json errors;
    } bad[] = {
        {json{{"method", "SMTP"}, {"smtp", {{"port", 0}}}},
         json{{"method", "Invalid input"}, {"smtp", {{"port", "Invalid input"}}}}},
        {json{{"smtp", {{"port", 65536}}}}, json{{"smtp", {{"port", "Invalid input"}}}}},
        {json{{"smtp", {{"encryption", "ssl"}}}}, json{{"smtp", {{"encryption", "Invalid input"}}}}},
        {json{{"smtp", {{"password", std::string(101, 'p')}}}}, json{{"smtp", {{"password", "Invalid input"}}}}},
        {json{{"smtp", {{"password", ""}}}}, json{{"smtp", {{"password", "Invalid input"}}}}},
        {json{{"smtp", {{"server", "bad host\nname"}}}}, json{{"smtp", {{"server", "Invalid input"}}}}},
        {json{{"address", ""}}, json{{"address", "Invalid input"}}},
        {json{{"name", "two\nlines"}}, json{{"name", "Invalid input"}}},
        {json{{"test", true}}, json{{"recipient", "Missing input"}}},
    };
    for (const Bad& b : bad) {
        Reply r = call(kResellerKey, "PATCH", "/panel/mail/settings", b.body);
        EXPECT_EQ(r.status, 400) << b.body.dump() << r.body;
        EXPECT_EQ(r.doc["detail"], b.errors) << b.body.dump() << r.body;
    }
    EXPECT_EQ(Crypt::decrypt(text("SELECT RES_SMTP_PASSWORD FROM RESELLERS WHERE RES_CUSTOMERID=2")), longest);

    // A customer without a row gets one with its own columns only.
    grant(3, Rights::PANEL_SETTINGS);
    ASSERT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=3"), 0u);
    ASSERT_EQ(call(kC200Key, "PATCH", "/panel/mail/settings", json{{"name", "C200 Mail"}}).status, 204);
    EXPECT_EQ(text("SELECT RES_MAILSENDERNAME || '|' || RES_MAILSENDER || '|' || RES_SMTP_HOST || '|' || RES_SMTP_PORT "
                   "|| '|' || RES_MAIL_METHOD || '|' || RES_SMTP_ENCRYPT FROM RESELLERS WHERE RES_CUSTOMERID=3"),
              "C200 Mail|||0|0|0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=3 AND RES_SMTP_PASSWORD IS NULL"), 1u);
    EXPECT_EQ(get(kC200Key, "/panel/mail/settings").doc["data"],
              (json{{"method", "sendmail"}, {"name", "C200 Mail"}, {"test", false}}));
}

TEST_P(RestPanel, TemplatesAreTheCallersOwnPerLanguage)
{
    grant(2, Rights::PANEL_SETTINGS);
    Reply list = get(kResellerKey, "/panel/mail/templates");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> ids;
    for (const json& t : list.doc["data"])
        ids.push_back(t.value("id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"LOGININFORMATION", "SSLEXPIRY"}));

    Reply builtIn = get(kResellerKey, "/panel/mail/templates/SSLEXPIRY/en");
    ASSERT_EQ(builtIn.status, 200) << builtIn.body;
    EXPECT_EQ(builtIn.doc["data"]["enabled"], false);
    EXPECT_FALSE(builtIn.doc["data"].contains("subject"));
    EXPECT_EQ(builtIn.doc["data"]["default"]["subject"], "TLS certificate ###NAME### expires soon");

    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/templates/SSLEXPIRY/en",
                   json{{"enabled", true}, {"subject", "Renew ###NAME###"}, {"message", "Days: ###DAYS###\n\tthanks"}})
                  .status,
              204);
    Reply own = get(kResellerKey, "/panel/mail/templates/SSLEXPIRY/en");
    EXPECT_EQ(own.doc["data"]["subject"], "Renew ###NAME###");
    EXPECT_EQ(own.doc["data"]["enabled"], true);
    // Another language and another customer see the built-in text.
    EXPECT_EQ(get(kResellerKey, "/panel/mail/templates/SSLEXPIRY/de").doc["data"]["enabled"], false);
    EXPECT_EQ(get(kAdminKey, "/panel/mail/templates/SSLEXPIRY/en").doc["data"]["enabled"], false);
    // Switched off, the texts stay stored and a new subject is not taken.
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/templates/SSLEXPIRY/en",
                   json{{"enabled", false}, {"subject", "Ignored"}})
                  .status,
              204);
    Reply off = get(kResellerKey, "/panel/mail/templates/SSLEXPIRY/en");
    EXPECT_EQ(off.doc["data"]["enabled"], false);
    EXPECT_EQ(off.doc["data"]["subject"], "Renew ###NAME###");

    struct Bad {
        const char* path;
        json body;
        int status;
    } bad[] = {
        {"/panel/mail/templates/NOSUCH/en", json{{"enabled", true}}, 404},
        {"/panel/mail/templates/sslexpiry/en", json{{"enabled", true}}, 404},
        {"/panel/mail/templates/SSLEXPIRY/deu", json{{"enabled", true}}, 404},
        {"/panel/mail/templates/SSLEXPIRY/en", json{{"enabled", "true"}}, 400},
        {"/panel/mail/templates/SSLEXPIRY/en", json{{"subject", std::string(256, 's')}}, 400},
        {"/panel/mail/templates/SSLEXPIRY/en", json{{"subject", "a\tb"}}, 400},
        {"/panel/mail/templates/SSLEXPIRY/en", json{{"default", "x"}}, 400},
    };
    for (const Bad& b : bad) {
        Reply r = call(kResellerKey, "PATCH", b.path, b.body);
        EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.dump() << r.body;
    }
    // 255 two-byte letters are 255 characters.
    std::string letters;
    for (int i = 0; i < 255; ++i)
        letters += "\xc3\xa4";
    EXPECT_EQ(call(kResellerKey, "PATCH", "/panel/mail/templates/SSLEXPIRY/en", json{{"subject", letters}}).status,
              204);
}

// Who may use which route: the panel's switches are the administrator's,
// mail settings and templates belong to whoever holds the settings right
// for its own customer.
TEST_P(RestPanel, RightsOfThePanelRoutes)
{
    grant(2, Rights::PANEL_SETTINGS);
    struct Case {
        const char* who;
        std::string key;
        const char* method;
        const char* path;
        json body;
        int status;
    } cases[] = {
        {"administrator", kAdminKey, "PATCH", "/panel", json{{"sendServerInfo", true}}, 204},
        {"reseller", kResellerKey, "PATCH", "/panel", json{{"maintenance", true}}, 401},
        {"its customer", kC200Key, "PATCH", "/panel", json{{"maintenance", true}}, 401},
        {"another reseller's customer", kC400Key, "PATCH", "/panel", json{{"maintenance", true}}, 401},
        {"administrator", kAdminKey, "GET", "/panel/sbom", nullptr, 200},
        {"reseller", kResellerKey, "GET", "/panel/sbom", nullptr, 401},
        {"its customer", kC200Key, "GET", "/panel/sbom", nullptr, 401},
        {"administrator", kAdminKey, "GET", "/panel/mail/settings", nullptr, 200},
        {"reseller with the right", kResellerKey, "PATCH", "/panel/mail/settings", json{{"name", "R"}}, 204},
        {"its customer", kC200Key, "PATCH", "/panel/mail/settings", json{{"name", "C"}}, 401},
        {"another reseller's customer", kC400Key, "GET", "/panel/mail/templates", nullptr, 401},
        {"read bit only", kReadOnlyKey, "PATCH", "/panel/mail/settings", json{{"name", "C"}}, 401},
        {"no key", "", "GET", "/panel/mail/settings", nullptr, 401},
    };
    for (const Case& c : cases) {
        Reply r = c.body.is_null() ? call(c.key, c.method, c.path) : call(c.key, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << " " << r.body;
    }
    // Without the administration right the panel's facts are null, not
    // refused.
    Reply facts = get(kResellerKey, "/panel");
    EXPECT_EQ(facts.status, 200);
    EXPECT_TRUE(facts.doc.is_null()) << facts.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM QUINTOVALE WHERE QV_KEY='maintenance'"), 0u);
    EXPECT_EQ(text("SELECT RES_MAILSENDERNAME FROM RESELLERS WHERE RES_CUSTOMERID=3"), "");

    // Another customer with the settings right, as a second reseller would
    // be: its own settings and texts, never R100's.
    grant(5, Rights::PANEL_SETTINGS);
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings", json{{"address", "panel@r100.example"}}).status, 204);
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/templates/SSLEXPIRY/en",
                   json{{"enabled", true}, {"subject", "R100 subject"}, {"message", "R100 text"}})
                  .status,
              204);
    Reply other = get(kC400Key, "/panel/mail/settings");
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_FALSE(other.doc["data"].contains("address")) << other.body;
    EXPECT_EQ(get(kC400Key, "/panel/mail/templates/SSLEXPIRY/en").doc["data"]["enabled"], false);
    ASSERT_EQ(call(kC400Key, "PATCH", "/panel/mail/settings", json{{"address", "panel@c400.example"}}).status, 204);
    EXPECT_EQ(text("SELECT RES_MAILSENDER FROM RESELLERS WHERE RES_CUSTOMERID=2"), "panel@r100.example");
    EXPECT_EQ(text("SELECT RES_MAILSENDER FROM RESELLERS WHERE RES_CUSTOMERID=5"), "panel@c400.example");
}

// The bill of materials lists what the built program links: every library
// the dynamic linker resolves for it, as ldd shows them, is a component,
// and the document holds together.
TEST_P(RestPanel, BillOfMaterialsListsTheLibrariesTheProgramLinks)
{
    Reply first = get(kAdminKey, "/panel/sbom");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.headers["content-type"].rfind("application/vnd.cyclonedx+json", 0), 0u)
        << first.headers["content-type"];
    EXPECT_EQ(first.doc["bomFormat"], "CycloneDX");
    EXPECT_EQ(first.doc["specVersion"], "1.6");
    EXPECT_TRUE(first.doc["metadata"]["lifecycles"].is_array());
    EXPECT_EQ(first.doc["metadata"]["component"]["name"], "Quintovale");
    Reply again = get(kAdminKey, "/panel/sbom?show=backend");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.doc["serialNumber"], first.doc["serialNumber"]);
    json a = first.doc, b = again.doc;
    a.erase("serialNumber");
    b.erase("serialNumber");
    EXPECT_EQ(a, b);

    std::set<std::string> refs, files;
    for (const json& c : first.doc["components"]) {
        refs.insert(c.value("bom-ref", ""));
        EXPECT_EQ(c["hashes"][0]["content"].get<std::string>().size(), 128u) << c.dump();
        for (const json& p : c["properties"])
            if (p.value("name", "") == "file")
                files.insert(p.value("value", ""));
    }
    refs.insert(first.doc["metadata"]["component"].value("bom-ref", ""));
    for (const json& d : first.doc["dependencies"]) {
        EXPECT_TRUE(refs.count(d.value("ref", ""))) << d.dump();
        for (const json& on : d["dependsOn"])
            EXPECT_TRUE(refs.count(on.get<std::string>())) << d.dump();
    }
    const testsupport::RunResult ldd = testsupport::run({"/usr/bin/ldd", QUINTOVALE_PROGRAM});
    ASSERT_EQ(ldd.status, 0) << ldd.out;
    std::istringstream lines(ldd.out);
    std::string line;
    size_t libraries = 0;
    while (std::getline(lines, line)) {
        const size_t arrow = line.find(" => /");
        if (arrow == std::string::npos)
            continue;
        const std::string path = line.substr(arrow + 4, line.find(" (0x") - arrow - 4);
        const std::string real = std::filesystem::canonical(path);
        if (real.rfind(PANEL_TEST_BUILD_DIR "/", 0) == 0)
            continue;
        ++libraries;
        EXPECT_TRUE(files.count(real)) << path << " (" << real << ") is linked but not listed";
    }
    EXPECT_GT(libraries, 10u);
    // The libraries opened at run time, which ldd cannot see in the
    // program, and what they link.
    std::istringstream loaded(PANEL_TEST_LOADED_LIBRARIES);
    std::string library;
    while (std::getline(loaded, library, ':')) {
        const std::string real = std::filesystem::canonical(library);
        EXPECT_TRUE(files.count(real)) << library << " (" << real << ") is loaded but not listed";
        const testsupport::RunResult deps = testsupport::run({"/usr/bin/ldd", real});
        std::istringstream depLines(deps.out);
        while (std::getline(depLines, line)) {
            const size_t arrow = line.find(" => /");
            if (arrow == std::string::npos)
                continue;
            const std::string path = line.substr(arrow + 4, line.find(" (0x") - arrow - 4);
            EXPECT_TRUE(files.count(std::filesystem::canonical(path))) << path << " (needed by " << library
                                                                       << ") is not listed";
        }
    }

    for (const char* show : {"Backend", "both", "backend%0A"}) {
        Reply bad = get(kAdminKey, std::string("/panel/sbom?show=") + show);
        EXPECT_EQ(bad.status, 400) << show;
        EXPECT_NE(bad.body.find("Invalid value for 'show'"), std::string::npos) << bad.body;
    }
}

// The front end's bill is made from the npm lock file at build time: every
// library the bundle holds, at its locked version and digest, nothing only
// for development; an archive without it answers 404.
TEST_P(RestPanel, TheFrontEndsBillListsTheLockedLibraries)
{
    Reply bill = get(kAdminKey, "/panel/sbom?show=frontend");
    ASSERT_EQ(bill.status, 200) << bill.body;
    EXPECT_EQ(bill.headers["content-type"].rfind("application/vnd.cyclonedx+json", 0), 0u);
    EXPECT_EQ(bill.doc["bomFormat"], "CycloneDX");
    EXPECT_EQ(bill.doc["metadata"]["component"]["name"], "Quintovale Server Control Panel (Frontend)");
    std::map<std::string, json> listed;
    for (const json& c : bill.doc["components"])
        listed[(c.contains("group") ? c["group"].get<std::string>() + "/" : "") + c.value("name", "")] = c;
    const json lock = json::parse(testsupport::readFile(PANEL_TEST_NPM_LOCK));
    size_t runtime = 0;
    for (const auto& [key, entry] : lock["packages"].items()) {
        if (key.empty())
            continue;
        const std::string name = key.substr(key.rfind("node_modules/") + 13);
        if (entry.value("dev", false)) {
            EXPECT_FALSE(listed.count(name)) << name << " is only for development";
            continue;
        }
        ++runtime;
        ASSERT_TRUE(listed.count(name)) << name << " is locked but not listed";
        EXPECT_EQ(listed[name]["version"], entry["version"]) << name;
        EXPECT_EQ(listed[name]["hashes"][0]["content"].get<std::string>().size(), 128u) << name;
    }
    EXPECT_EQ(listed.size(), runtime);
    EXPECT_TRUE(listed.count("preact"));

    // An archive without the bill.
    const std::string res = dir.file("res");
    std::filesystem::create_directories(res);
    auto made = testsupport::run({"/usr/bin/cdb", "-c", res + "/qv.res"}, "+9,2:res/a.txt->ok\n\n");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(loadInstallationConfig(dir, GetParam(), res));
    EXPECT_EQ(get(kAdminKey, "/panel/sbom?show=frontend").status, 404);
}

// A test mail leaves with the settings as the request edits them and stores
// nothing; the provider's administrator, testing its own server, hears the
// verdict and the dialogue, never the credentials, which the transport
// sends only over TLS. The peer is Postfix's smtp-sink, once taking mail
// and once refusing the recipient.
TEST_P(RestPanel, TestMailGoesThroughTheSmtpServerAndStoresNothing)
{
    RealService svc;
    MailOutbox outbox(svc);
    std::string spool, refusingSpool;
    const int port = svc.startSmtpSink("", &spool);
    const int refusing = svc.startSmtpSink("RCPT", &refusingSpool);
    // The transfer runs on the server's loop, which the test's client
    // turns while it waits for the answer.
    cURLpp::init(nullptr, 3);
    cURLpp::init(&server->loop, 3);
    grant(2, Rights::PANEL_SETTINGS);

    // The administrator's relay takes mail without a login.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/panel/mail/settings",
                   json{{"method", "smtp"},
                        {"address", "panel@provider.example"},
                        {"smtp", {{"server", "127.0.0.1"}, {"port", port}, {"encryption", "none"}}}})
                  .status,
              204);
    testsupport::CaptureChannel log(Log::DEBUG);
    Reply sent = call(kAdminKey, "PATCH", "/panel/mail/settings",
                      json{{"test", true}, {"recipient", "carla@example.org"}, {"name", "Not Stored"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["success"], true) << sent.body;
    EXPECT_FALSE(sent.doc.contains("detail")) << sent.body;
    // The whole dialogue, the server's banner with it.
    const std::string dialogue = sent.doc.value("log", "");
    EXPECT_NE(dialogue.find("ESMTP"), std::string::npos) << sent.body;
    EXPECT_NE(dialogue.find("RCPT TO:<carla@example.org>"), std::string::npos) << sent.body;
    EXPECT_EQ(sent.doc.size(), 2u) << sent.body;
    std::vector<std::string> mails;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        mails.clear();
        for (const auto& e : std::filesystem::directory_iterator(spool))
            mails.push_back(testsupport::readFile(e.path()));
        return !mails.empty();
    }));
    EXPECT_NE(mails[0].find("Subject: E-Mail test (smtp)"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("Not Stored"), std::string::npos) << mails[0];
    EXPECT_EQ(text("SELECT RES_MAILSENDERNAME FROM RESELLERS WHERE RES_CUSTOMERID=1"), "");
    bool hostLogged = false;
    for (const auto& [level, line] : log.got)
        hostLogged |= line.find("SMTP host '127.0.0.1' port " + std::to_string(port)) != std::string::npos;
    EXPECT_TRUE(hostLogged);

    // A server that refuses the recipient: 400 with the reason, and the
    // port of the request is not stored.
    Reply refused = call(kAdminKey, "PATCH", "/panel/mail/settings",
                         json{{"test", true}, {"recipient", "carla@example.org"}, {"smtp", {{"port", refusing}}}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["success"], false) << refused.body;
    EXPECT_FALSE(refused.doc.value("detail", "").empty()) << refused.body;
    EXPECT_NE(refused.doc.value("log", "").find("RCPT TO:<carla@example.org>"), std::string::npos) << refused.body;
    EXPECT_EQ(text("SELECT RES_SMTP_PORT FROM RESELLERS WHERE RES_CUSTOMERID=1"), std::to_string(port));

    // By the sendmail program: handed over before the answer.
    Reply bySendmail = call(kAdminKey, "PATCH", "/panel/mail/settings",
                            json{{"test", true}, {"recipient", "carla@example.org"}, {"method", "sendmail"}});
    EXPECT_EQ(bySendmail.status, 204) << bySendmail.body;
    const std::vector<std::string> queued = outbox.queued();
    ASSERT_EQ(queued.size(), 1u);
    const std::string shown = outbox.show(queued[0]);
    EXPECT_NE(shown.find("recipient: carla@example.org"), std::string::npos) << shown;
    EXPECT_NE(shown.find("E-Mail test (sendmail)"), std::string::npos) << shown;
    EXPECT_EQ(text("SELECT RES_MAIL_METHOD FROM RESELLERS WHERE RES_CUSTOMERID=1"), "1");

    // A login would cross in the clear: refused by the transport, and said
    // so.
    const std::string password = "Sink-secret-42";
    ASSERT_EQ(call(kAdminKey, "PATCH", "/panel/mail/settings",
                   json{{"method", "smtp"},
                        {"address", "panel@provider.example"},
                        {"smtp",
                         {{"server", "127.0.0.1"},
                          {"port", port},
                          {"login", "relay"},
                          {"password", password},
                          {"encryption", "none"}}}})
                  .status,
              204);
    Reply clear = call(kAdminKey, "PATCH", "/panel/mail/settings",
                       json{{"test", true}, {"recipient", "carla@example.org"}});
    EXPECT_EQ(clear.status, 400) << clear.body;
    EXPECT_EQ(clear.doc["success"], false) << clear.body;
    EXPECT_NE(clear.doc.value("detail", "").find("STARTTLS"), std::string::npos) << clear.body;
    EXPECT_EQ(clear.body.find(password), std::string::npos) << clear.body;
    cURLpp::cleanup();
}

// A reseller's test mail may not make the panel connect to its own host or
// link: a name or number that leads to loopback, the unspecified address,
// a link-local neighbour (the cloud's metadata service) or one of the
// host's own addresses is refused before any connection, and the answer
// names the rule, not the address. A test without a sender is refused as
// input too.
TEST_P(RestPanel, AResellersTestMailReachesNoAddressOfThePanelsHost)
{
    RealService svc;
    std::string spool;
    const int port = svc.startSmtpSink("", &spool);
    cURLpp::init(nullptr, 3);
    cURLpp::init(&server->loop, 3);
    grant(2, Rights::PANEL_SETTINGS);

    Reply noSender = call(kResellerKey, "PATCH", "/panel/mail/settings",
                          json{{"test", true}, {"recipient", "carla@example.org"}, {"method", "sendmail"}});
    EXPECT_EQ(noSender.status, 400) << noSender.body;
    EXPECT_EQ(noSender.doc["detail"], (json{{"address", "Missing input"}})) << noSender.body;

    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings",
                   json{{"method", "smtp"}, {"address", "panel@reseller.example"},
                        {"smtp", {{"server", "mail.reseller.example"}, {"port", port}, {"encryption", "none"}}}})
                  .status,
              204);
    // One address of the host's own that is none of the kinds above.
    std::string own;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* i = list; i && own.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const IpAddress a(i->ifa_addr);
        if (!a.isLoopback() && !a.isLinkLocal())
            own = static_cast<std::string>(a);
    }
    freeifaddrs(list);
    std::vector<std::pair<std::string, std::string>> hosts = {{"127.0.0.1", "Address not allowed"},
        {"127.1", "Address not allowed"}, {"localhost", "Address not allowed"},
        {"0.0.0.0", "Address not allowed"}, {"169.254.169.254", "Address not allowed"},
        {"nowhere.invalid", "Host not found"}};
    if (!own.empty())
        hosts.emplace_back(own, "Address not allowed");
    for (const auto& [host, why] : hosts) {
        SCOPED_TRACE(host);
        Reply r = call(kResellerKey, "PATCH", "/panel/mail/settings",
                       json{{"test", true}, {"recipient", "carla@example.org"}, {"smtp", {{"server", host}}}});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.doc["detail"], (json{{"smtp", {{"server", why}}}})) << r.body;
        EXPECT_EQ(r.body.find(host), std::string::npos) << r.body;
    }
    // The administrator may use the host's own relay.
    ASSERT_EQ(call(kAdminKey, "PATCH", "/panel/mail/settings",
                   json{{"method", "smtp"}, {"address", "panel@provider.example"},
                        {"smtp", {{"server", "127.0.0.1"}, {"port", port}, {"encryption", "none"}}}})
                  .status,
              204);
    Reply admin = call(kAdminKey, "PATCH", "/panel/mail/settings", json{{"test", true}, {"recipient", "carla@example.org"}});
    EXPECT_EQ(admin.status, 200) << admin.body;
    ASSERT_TRUE(testsupport::waitUntil([&] { return !std::filesystem::is_empty(spool); }));
    size_t mails = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool))
        ++mails;
    EXPECT_EQ(mails, 1u) << "only the administrator's mail reached the sink";
    cURLpp::cleanup();
}

// What a reseller saves is where the panel connects for every mail of hers:
// a host that leads to the panel's own host or link is refused when saved,
// and nothing of the request is stored; so is a switch to SMTP over such a
// host stored before. A name that does not resolve yet is taken (each
// connection is judged again). The administrator may name the host's own
// relay.
TEST_P(RestPanel, AResellersSmtpHostIsJudgedWhenSaved)
{
    grant(2, Rights::PANEL_SETTINGS);
    const auto smtpAt = [](const std::string& host) {
        return json{{"method", "smtp"}, {"address", "panel@reseller.example"},
                    {"smtp", {{"server", host}, {"port", 2525}, {"encryption", "none"}}}};
    };
    // TEST-NET addresses: none is the panel's host's.
    ASSERT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings", smtpAt("198.51.100.2")).status, 204);
    const struct {
        const char* host;
        int status;
    } rows[] = {
        {"127.0.0.1", 400}, {"127.1", 400}, {"localhost", 400}, {"0.0.0.0", 400}, {"169.254.169.254", 400},
        {"mail.reseller.invalid", 204}, {"203.0.113.3", 204},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const std::string before = text("SELECT RES_SMTP_HOST FROM RESELLERS WHERE RES_CUSTOMERID=2");
        Reply r = call(kResellerKey, "PATCH", "/panel/mail/settings", smtpAt(row.host));
        EXPECT_EQ(r.status, row.status) << r.body;
        if (row.status == 400) {
            EXPECT_EQ(r.doc["detail"], (json{{"smtp", {{"server", "Address not allowed"}}}})) << r.body;
            EXPECT_EQ(text("SELECT RES_SMTP_HOST FROM RESELLERS WHERE RES_CUSTOMERID=2"), before);
        } else {
            EXPECT_EQ(text("SELECT RES_SMTP_HOST FROM RESELLERS WHERE RES_CUSTOMERID=2"), row.host);
        }
    }
    // A host stored before, by the sendmail method: switching to SMTP over
    // it is judged too.
    exec("UPDATE RESELLERS SET RES_MAIL_METHOD=0, RES_SMTP_HOST='127.0.0.1' WHERE RES_CUSTOMERID=2");
    Reply switched = call(kResellerKey, "PATCH", "/panel/mail/settings", json{{"method", "smtp"}});
    EXPECT_EQ(switched.status, 400) << switched.body;
    EXPECT_EQ(text("SELECT RES_MAIL_METHOD FROM RESELLERS WHERE RES_CUSTOMERID=2"), "0");
    EXPECT_EQ(call(kResellerKey, "PATCH", "/panel/mail/settings", json{{"method", "sendmail"}}).status, 204);

    EXPECT_EQ(call(kAdminKey, "PATCH", "/panel/mail/settings", smtpAt("127.0.0.1")).status, 204);
}

// A reseller's test mail through a mail server it named on another host
// hears the verdict and the code of each reply, nothing the server wrote:
// its banner, greeting and queue id would make the test mail a probe that
// reads any service a name points to. The administrator, testing the same
// server, hears the dialogue.
TEST_P(RestPanel, AResellersTestMailHearsOnlyTheReplyCodes)
{
    RealService svc;
    std::unique_ptr<outsidesmtp::OutsideSmtp> taking, refusing;
    try {
        taking = std::make_unique<outsidesmtp::OutsideSmtp>(svc, 2525);
        refusing = std::make_unique<outsidesmtp::OutsideSmtp>(svc, 2526, "RCPT");
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    cURLpp::init(nullptr, 3);
    cURLpp::init(&server->loop, 3);
    grant(2, Rights::PANEL_SETTINGS);
    const auto smtpAt = [](const std::string& sender, int port) {
        return json{{"method", "smtp"}, {"address", sender},
                    {"smtp",
                     {{"server", outsidesmtp::OutsideSmtp::sinkAddress}, {"port", port}, {"encryption", "none"}}}};
    };
    const json test = {{"test", true}, {"recipient", "carla@example.org"}};

    // Saved where the panel runs, which judges the host from there.
    const auto save = [&](int port) {
        return taking
            ->exchangeFrom(*server, requestText(kResellerKey, "PATCH", "/panel/mail/settings",
                                                smtpAt("panel@reseller.example", port)))
            .status;
    };
    ASSERT_EQ(save(2525), 204);
    Reply sent = taking->exchangeFrom(*server, requestText(kResellerKey, "PATCH", "/panel/mail/settings", test));
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.doc["success"], true) << sent.body;
    // Greeting, EHLO, MAIL, RCPT, DATA and the data's end.
    ASSERT_TRUE(sent.doc["codes"].is_array()) << sent.body;
    ASSERT_GE(sent.doc["codes"].size(), 6u) << sent.body;
    EXPECT_EQ(std::vector<int>(sent.doc["codes"].begin(), sent.doc["codes"].begin() + 6),
              (std::vector<int>{220, 250, 250, 250, 354, 250}))
        << sent.body;
    EXPECT_EQ(sent.doc.size(), 2u) << sent.body;
    for (const char* text : {"ESMTP", "queued", "RCPT", "carla@"})
        EXPECT_EQ(sent.body.find(text), std::string::npos) << text << ": " << sent.body;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !std::filesystem::is_empty(taking->dumpDir()); }))
        << "the mail reached the server";

    ASSERT_EQ(save(2526), 204);
    Reply refused = refusing->exchangeFrom(*server, requestText(kResellerKey, "PATCH", "/panel/mail/settings", test));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.doc["success"], false) << refused.body;
    bool hardError = false;
    for (const json& code : refused.doc["codes"])
        hardError |= code.get<int>() >= 500;
    EXPECT_TRUE(hardError) << refused.body;
    EXPECT_FALSE(refused.doc.contains("log")) << refused.body;
    // The reason in the panel's own words ("RCPT failed: 500"), not the
    // server's.
    for (const char* text : {"ESMTP", "Error", "carla@"})
        EXPECT_EQ(refused.body.find(text), std::string::npos) << text << ": " << refused.body;

    ASSERT_EQ(call(kAdminKey, "PATCH", "/panel/mail/settings", smtpAt("panel@provider.example", 2525)).status, 204);
    Reply admin = taking->exchangeFrom(*server, requestText(kAdminKey, "PATCH", "/panel/mail/settings", test));
    ASSERT_EQ(admin.status, 200) << admin.body;
    EXPECT_NE(admin.doc.value("log", "").find("ESMTP"), std::string::npos) << admin.body;
    EXPECT_FALSE(admin.doc.contains("codes")) << admin.body;
    cURLpp::cleanup();
}

QV_SESSION_BACKENDS(RestPanel);

} // namespace panelsettings_test
