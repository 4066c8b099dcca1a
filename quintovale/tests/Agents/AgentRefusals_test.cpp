// What an agent says when it refuses a change reaches the REST answers the
// pages read: the running panel, a contract made over REST as an API client
// does, and agent peers of two managed servers that answer as the agent
// would (the contract's own and another).

#include "AgentServiceFixture.h"
#include "ServiceApiKey.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <memory>

namespace agentrefusals_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const std::string kKey = "refusalkeyrefusalkeyrefusalke01";
const char kPassword[] = "a long refusal password";

class AgentRefusals : public AgentService {
protected:
    // The administrator's API key; web1 and web2 are managed servers of
    // the administrator's, web1 with its web server program.
    void prepare()
    {
        addAdminApiKey(tmp / "db/panel.db", kKey, "client", 15, {"2, 0"});
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        Crypt::init(*c);
        for (const char* id : {"7, 'web1'", "8, 'web2'"})
            c->exec((std::string("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_CUSTOMERID) VALUES (") + id + ", 1)")
                        .c_str());
        for (const char* id : {"7", "8"})
            c->exec((std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, "
                                 "CP_OBJECTTYPE, CP_OBJECTID, CP_NEG) VALUES (1, 3, 3, 2, ") +
                     id + ", 0)")
                        .c_str());
        c->exec("INSERT INTO WEBSERVERS (WS_SERVERID, WS_NAME, WS_MANAGED, WS_FOUND, WS_HTDOCSPATH) VALUES (7, "
                "'apache', 1, 1, 'htdocs')");
    }

    json api(const std::string& method, const std::string& path, const json& body = nullptr)
    {
        json req{{"method", method}, {"url", url("/api/v1" + path)}, {"headers", {{"Authorization", "Bearer " + kKey}}}};
        if (!body.is_null())
            req["json"] = body;
        return browser(req);
    }

    // The contract as GET answers it: {"pending", "error"} of its body.
    json state(const std::string& name)
    {
        json a = api("GET", "/accounts/" + name);
        EXPECT_EQ(a.value("status", 0), 200) << a.dump();
        const json& d = a["body"]["data"];
        json out{{"pending", d.value("pending", false)}};
        if (d.contains("error"))
            out["error"] = d["error"];
        return out;
    }

    // The one row of a web space's list route (ftp, cron) with that key.
    json row(const std::string& path, const std::string& key, const std::string& value)
    {
        json a = api("GET", path);
        EXPECT_EQ(a.value("status", 0), 200) << a.dump();
        for (const auto& r : a["body"]["data"])
            if (r.value(key, "") == value)
                return r;
        ADD_FAILURE() << value << " not in " << a.dump();
        return json::object();
    }

    // The last "updatestatus" the agent peer was sent for the contract.
    static int64_t lastUpdate(const LiveChild& peer, size_t count)
    {
        int64_t seen = -1;
        size_t n = 0;
        std::istringstream lines(peer.output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("QV.web.vhostConfig ", 0) != 0)
                continue;
            json doc = json::parse(line.substr(line.find(' ') + 1), nullptr, false);
            if (doc.is_object() && ++n <= count)
                seen = doc.value("updatestatus", int64_t(-1));
        }
        return seen;
    }

    static size_t sent(const LiveChild& peer, const std::string& cmd)
    {
        size_t n = 0;
        std::istringstream lines(peer.output());
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(cmd + " ", 0) == 0)
                ++n;
        return n;
    }

    // The task id of the last packet of that command the peer was sent.
    static std::string lastTask(const LiveChild& peer, const std::string& cmd)
    {
        std::string task;
        std::istringstream lines(peer.output());
        std::string line;
        while (std::getline(lines, line)) {
            size_t at = line.rfind(" task=");
            if (line.rfind(cmd + " ", 0) == 0 && at != std::string::npos)
                task = line.substr(at + 6);
        }
        return task;
    }

    // site1 on web1, its system user made: its web configuration is out.
    void madeContract(LiveChild& web1)
    {
        // The FTP and cron rights come with the contract's features.
        json made = api("POST", "/accounts",
            {{"name", "site1"}, {"webspace", 100}, {"webserver", "web1"}, {"cronjobs", 5}, {"ftpAccounts", 5}});
        ASSERT_EQ(made.value("status", 0), 201) << made.dump() << log();
        ASSERT_TRUE(web1.waitFor("QV.web.addAccount ")) << web1.output();
        web1.write(R"(QV.web.addAccount.status {"name":"site1","status":true,"home":"/var/www/site1"})");
        ASSERT_TRUE(web1.waitFor("QV.web.vhostConfig ")) << web1.output() << log();
    }
};

// The web server's refusal of a contract's configuration: the contract
// stays pending and says why until a later document is sent (pending again,
// without the old text) and confirmed. Another server's answer and an
// answer to an older document change nothing.
TEST_F(AgentRefusals, AContractShowsWhyItsWebConfigurationWasRefused)
{
    start();
    prepare();
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    madeContract(*web1);
    EXPECT_EQ(state("site1"), json({{"pending", true}}));

    web2->write(R"(QV.web.vhostConfig.status {"name":"site1","server":"apache","status":false,"msg":"not mine"})");
    web2->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"QV.nothing.marker"})) << log();

    // An agent's text far beyond a status line, with a line break.
    const std::string refusal = "AH00526: Syntax error on line 7 of /etc/apache2/sites-enabled/site1.conf:\\n" +
                                std::string(600, 'x');
    const int64_t update = lastUpdate(*web1, 99);
    web1->write(R"(QV.web.vhostConfig.status {"name":"site1","server":"apache","status":false,"updatestatus":)" +
                std::to_string(update) + R"(,"msg":")" + refusal + "\"}");
    ASSERT_TRUE(waitFor([&] { return state("site1").contains("error"); })) << log();
    const json failed = state("site1");
    EXPECT_TRUE(failed.value("pending", false));
    const std::string text = failed.value("error", "");
    EXPECT_EQ(text.rfind("AH00526: Syntax error on line 7 of /etc/apache2/sites-enabled/site1.conf: x", 0), 0u)
        << text;
    EXPECT_LE(text.size(), 255u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The list route says the same.
    json list = api("GET", "/accounts");
    ASSERT_EQ(list.value("status", 0), 200) << list.dump();
    EXPECT_EQ(list["body"]["data"][0].value("error", ""), text) << list.dump();

    // A change sends a new document: the contract waits again, and the
    // refusal of the older one that arrives late leaves it waiting.
    const size_t before = sent(*web1, "QV.web.vhostConfig");
    json changed = api("PATCH", "/accounts/site1", {{"webspace", 200}});
    ASSERT_EQ(changed.value("status", 0), 204) << changed.dump() << log();
    ASSERT_TRUE(waitFor([&] { return sent(*web1, "QV.web.vhostConfig") > before; })) << web1->output();
    EXPECT_EQ(state("site1"), json({{"pending", true}}));
    web1->write(R"(QV.web.vhostConfig.status {"name":"site1","server":"apache","status":false,"updatestatus":)" +
                std::to_string(update) + R"(,"msg":"late"})");
    // The offset before the marker: on a loaded machine its line may be
    // written before the next statement runs.
    const size_t from = logSize();
    web1->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"QV.nothing.marker"}, from)) << log();
    EXPECT_EQ(state("site1"), json({{"pending", true}}));

    // The new document's confirmation (and the system user's new quota's)
    // ends the wait.
    ASSERT_TRUE(web1->waitFor("QV.web.updateAccount ")) << web1->output();
    web1->write(R"(QV.web.updateAccount.status {"name":"site1","status":true})");
    web1->write(R"(QV.web.vhostConfig.status {"name":"site1","server":"apache","status":true,"updatestatus":)" +
                std::to_string(lastUpdate(*web1, 99)) + "}");
    EXPECT_TRUE(waitFor([&] { return state("site1") == json({{"pending", false}}); })) << state("site1") << log();
    stop();
}

// An FTP account and a crontab the agent refuses: their rows say so with
// the agent's text, and the contract shows it; the next confirmed delivery
// clears it.
TEST_F(AgentRefusals, AnFtpAccountAndACrontabShowWhyTheyWereRefused)
{
    start();
    prepare();
    auto web1 = agent("web1");
    auto web2 = agent("web2");
    madeContract(*web1);
    web1->write(R"(QV.web.vhostConfig.status {"name":"site1","server":"apache","status":true})");
    ASSERT_TRUE(waitFor([&] { return state("site1") == json({{"pending", false}}); })) << state("site1") << log();

    json ftp = api("POST", "/webspace/site1/ftp", {{"login", "upload"}, {"password", "Pass-upload-1"},
                                                     {"baseDir", "htdocs"}});
    ASSERT_EQ(ftp.value("status", 0), 201) << ftp.dump() << log();
    const std::string login = query("SELECT AC_LOGIN FROM ACCOUNTS WHERE AC_TYPE=1");
    ASSERT_FALSE(login.empty());
    const std::string ftpLogin = login.substr(0, login.size() - 1);
    ASSERT_TRUE(web1->waitFor("QV.ftp.add ")) << web1->output();
    json listed = row("/webspace/site1/ftp", "login", ftpLogin);
    EXPECT_TRUE(listed.value("pending", false)) << listed.dump();
    EXPECT_FALSE(listed.contains("error")) << listed.dump();

    // Another server naming the login leaves it alone.
    web2->write(R"(QV.ftp.add.status {"name":")" + ftpLogin + R"(","status":false,"msg":"not mine"})");
    web2->write("QV.nothing.marker {}");
    EXPECT_TRUE(logLine({"Cant find account '" + ftpLogin + "'"})) << log();
    EXPECT_FALSE(row("/webspace/site1/ftp", "login", ftpLogin).contains("error"));

    web1->write(R"(QV.ftp.add.status {"name":")" + ftpLogin +
                R"(","status":false,"msg":"ftpasswd: home directory /var/www/site1/htdocs is missing"})");
    ASSERT_TRUE(waitFor([&] { return row("/webspace/site1/ftp", "login", ftpLogin).contains("error"); })) << log();
    listed = row("/webspace/site1/ftp", "login", ftpLogin);
    EXPECT_EQ(listed.value("error", ""), "ftpasswd: home directory /var/www/site1/htdocs is missing");
    EXPECT_FALSE(listed.value("pending", false));
    EXPECT_EQ(state("site1"), json({{"pending", true},
                                    {"error", "ftpasswd: home directory /var/www/site1/htdocs is missing"}}));

    // A cron job: the crontab goes out with its delivery as task id; the
    // refusal marks the job with the agent's text.
    json cron = api("POST", "/webspace/site1/cron", {{"active", true}, {"min", "5"}, {"hour", "*"}, {"day", "*"},
                                                      {"month", "*"}, {"dow", "*"}, {"cmd", "php htdocs/cron.php"}});
    ASSERT_EQ(cron.value("status", 0), 201) << cron.dump() << log();
    ASSERT_TRUE(web1->waitFor("QV.cron.update ")) << web1->output();
    json job = row("/webspace/site1/cron", "cmd", "php htdocs/cron.php");
    EXPECT_TRUE(job.value("pending", false)) << job.dump();
    EXPECT_FALSE(job.contains("error")) << job.dump();
    std::string task = lastTask(*web1, "QV.cron.update");
    ASSERT_FALSE(task.empty()) << web1->output();
    web1->write(R"(QV.cron.update.status {"account":"site1","status":false,"msg":"crontab: bad minute"} task=)" +
                task);
    ASSERT_TRUE(waitFor([&] { return row("/webspace/site1/cron", "cmd", "php htdocs/cron.php").contains("error"); }))
        << log();
    job = row("/webspace/site1/cron", "cmd", "php htdocs/cron.php");
    EXPECT_EQ(job.value("error", ""), "crontab: bad minute");
    EXPECT_FALSE(job.value("pending", false));

    // A change sends the crontab again: pending, without the old text; its
    // confirmation ends it.
    const size_t before = sent(*web1, "QV.cron.update");
    json id = job["id"];
    json edited = api("PATCH", "/webspace/site1/cron/" + id.get<std::string>(),
                      {{"active", true}, {"min", "7"}, {"hour", "*"}, {"day", "*"}, {"month", "*"}, {"dow", "*"},
                       {"cmd", "php htdocs/cron.php"}});
    ASSERT_EQ(edited.value("status", 0), 204) << edited.dump() << log();
    ASSERT_TRUE(waitFor([&] { return sent(*web1, "QV.cron.update") > before; })) << web1->output();
    job = row("/webspace/site1/cron", "cmd", "php htdocs/cron.php");
    EXPECT_TRUE(job.value("pending", false)) << job.dump();
    EXPECT_FALSE(job.contains("error")) << job.dump();
    task = lastTask(*web1, "QV.cron.update");
    web1->write(R"(QV.cron.update.status {"account":"site1","status":true} task=)" + task);
    EXPECT_TRUE(waitFor([&] {
        json j = row("/webspace/site1/cron", "cmd", "php htdocs/cron.php");
        return !j.value("pending", false) && !j.contains("error");
    })) << log();

    // The FTP account's next job (the refused creation again, with the new
    // password) is pending without the old text; its confirmation ends it.
    json password = api("PATCH", "/webspace/site1/ftp/" + ftpLogin, {{"password", "Pass-upload-2"}});
    ASSERT_EQ(password.value("status", 0), 204) << password.dump() << log();
    ASSERT_TRUE(waitFor([&] { return sent(*web1, "QV.ftp.add") == 2; })) << web1->output();
    listed = row("/webspace/site1/ftp", "login", ftpLogin);
    EXPECT_TRUE(listed.value("pending", false)) << listed.dump();
    EXPECT_FALSE(listed.contains("error")) << listed.dump();
    web1->write(R"(QV.ftp.add.status {"name":")" + ftpLogin + R"(","status":true})");
    EXPECT_TRUE(waitFor([&] {
        json j = row("/webspace/site1/ftp", "login", ftpLogin);
        return !j.value("pending", false) && !j.contains("error");
    })) << row("/webspace/site1/ftp", "login", ftpLogin) << log();
    stop();
}

// The same refusals in Chromium: the administrator's pages show each of
// them failed with the agent's text (browser/pending_road.py).
TEST_F(AgentRefusals, ThePagesShowWhatTheAgentRefused)
{
    for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    if (testsupport::run({"/usr/bin/python3", "-c", "import selenium"}).status != 0)
        GTEST_SKIP() << "python3-selenium is not installed";
    extraConfig += "resource_path = " QV_RES_DIR "\n";
    extraConfig += "locale_path = " QV_RES_DIR "/locale\n";
    start();
    prepare();
    auto pw = testsupport::run({"env", std::string("QVINITPW=") + kPassword, QUINTOVALE_BIN, "-c", conf, "--pwreset"});
    ASSERT_EQ(pw.status, 0) << pw.out;
    auto web1 = agent("web1");
    madeContract(*web1);
    // Markup in an agent's text is text to the page.
    const std::string webText = "AH00526: Syntax error <b>on line 7</b> of site1.conf";
    web1->write(R"(QV.web.vhostConfig.status {"name":"site1","server":"apache","status":false,"updatestatus":)" +
                std::to_string(lastUpdate(*web1, 99)) + R"(,"msg":")" + webText + "\"}");
    ASSERT_TRUE(waitFor([&] { return state("site1").contains("error"); })) << log();

    json ftp = api("POST", "/webspace/site1/ftp", {{"login", "upload"}, {"password", "Pass-upload-1"},
                                                     {"baseDir", "htdocs"}});
    ASSERT_EQ(ftp.value("status", 0), 201) << ftp.dump() << log();
    const std::string login = query("SELECT AC_LOGIN FROM ACCOUNTS WHERE AC_TYPE=1");
    const std::string ftpLogin = login.substr(0, login.size() - 1);
    ASSERT_TRUE(web1->waitFor("QV.ftp.add ")) << web1->output();
    const std::string ftpText = "ftpasswd: home directory is missing";
    web1->write(R"(QV.ftp.add.status {"name":")" + ftpLogin + R"(","status":false,"msg":")" + ftpText + "\"}");
    ASSERT_TRUE(waitFor([&] { return row("/webspace/site1/ftp", "login", ftpLogin).contains("error"); })) << log();

    json cron = api("POST", "/webspace/site1/cron", {{"active", true}, {"min", "5"}, {"hour", "*"}, {"day", "*"},
                                                      {"month", "*"}, {"dow", "*"}, {"cmd", "php htdocs/cron.php"}});
    ASSERT_EQ(cron.value("status", 0), 201) << cron.dump() << log();
    ASSERT_TRUE(web1->waitFor("QV.cron.update ")) << web1->output();
    // One the agent is known to say: a German page reads it in German.
    const std::string cronText = "cron command is not allowed: @reboot php";
    web1->write(R"(QV.cron.update.status {"account":"site1","status":false,"msg":")" + cronText + "\"} task=" +
                lastTask(*web1, "QV.cron.update"));
    ASSERT_TRUE(waitFor([&] { return row("/webspace/site1/cron", "cmd", "php htdocs/cron.php").contains("error"); }))
        << log();

    const json settings{{"base", "http://127.0.0.1:" + std::to_string(httpPort) + "/quintovale"},
                        {"login", "admin"},
                        {"password", kPassword},
                        {"account", "site1"},
                        {"ftpLogin", ftpLogin},
                        {"webText", webText},
                        {"ftpText", ftpText},
                        {"cronText", cronText},
                        {"cronTextDe", "Der Cron-Befehl ist nicht erlaubt: @reboot php"},
                        {"out", std::string(QV_ARTIFACT_DIR) + "/pending-road"},
                        {"node_modules", QV_WEBAPP_NODE_MODULES}};
    const std::string settingsFile = tmp / "road.json";
    std::ofstream(settingsFile) << settings.dump();
    auto road = testsupport::run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/browser/pending_road.py", settingsFile});
    if (road.status == 77)
        GTEST_SKIP() << road.out;
    EXPECT_EQ(road.status, 0) << road.out << log();
    stop();
}

} // namespace

} // namespace agentrefusals_test
