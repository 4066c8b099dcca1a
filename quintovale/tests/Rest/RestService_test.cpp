// The REST API of the running program, as an API client uses it: the real
// service as root with its SQLite database, an API key of the
// administrator, and a Python client (requests) on loopback. The road of a
// new customer with a hosting account on the local server, whose agent is
// not running, so that its web work stays pending; and changes that reach
// the process's own parts over its message bus: a saved switch the login
// page shows, a panel certificate rolled out anew.

#include "ServiceApiKey.h"
#include "ServiceFixture.h"

#include "MariaDbTestServer.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace restservice_test {

namespace {

using namespace servicetest;
using nlohmann::json;

const std::string kKey = "servicekeyservicekeyservicekey01";

class RestService : public ServiceTest {
protected:
    void TearDown() override
    {
        ServiceTest::TearDown();
        unsetenv("QV_LUA_ROOT");
    }

    void SetUp() override
    {
        ServiceTest::SetUp();
        // The agent's scripts configure a private root, never this host's
        // web server (which they would also start).
        const std::string root = tmp / "root";
        ::mkdir(root.c_str(), 0755);
        setenv("QV_LUA_ROOT", root.c_str(), 1);
        conf = writeConfig(configExtra);
        auto start = qv({"-c", conf});
        ASSERT_EQ(start.status, 0) << start.out << readFile(tmp / "quintovale.log");
        ASSERT_TRUE(waitFor([this] { return httpsGet("/quintovale/api/v1/countries") == "401"; }))
            << readFile(tmp / "quintovale.log");
        {
            std::unique_ptr<DB::Connection> c = panelDb();
            storedKey = addUserApiKey(*c, 1, kKey, "client", 15);
            c->exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) "
                    "VALUES (1, 2, 0, 0)");
        }
    }

    // One request of the API client; path below "/quintovale/api/v1".
    json api(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& key = kKey)
    {
        json req{{"method", method}, {"url", "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path}};
        if (!key.empty())
            req["headers"] = {{"Authorization", "Bearer " + key}};
        if (!body.is_null())
            req["json"] = body;
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, req.dump());
        json answer = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << r.out;
        return answer.is_object() ? answer : json::object();
    }

    // The start-up data (window.$QV) of a page below "/quintovale".
    json pageData(const std::string& path)
    {
        json req{{"method", "GET"}, {"url", "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale" + path}};
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, req.dump());
        const json answer = json::parse(r.out, nullptr, false);
        const std::string text = answer.is_object() ? answer.value("text", "") : "";
        const std::string start = "window.$QV = Object.freeze(";
        const size_t at = text.find(start);
        const size_t end = at == std::string::npos ? at : text.find(");</script>", at);
        if (end == std::string::npos)
            return nullptr;
        return json::parse(text.substr(at + start.size(), end - at - start.size()), nullptr, false);
    }

    // The serial number of the certificate the panel's HTTPS port presents
    // to a new connection.
    std::string servedSerial()
    {
        return run({"/bin/sh", "-c",
                    "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                        " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -serial"})
            .out;
    }

    // A connection of this test's own to the service's database.
    virtual std::unique_ptr<DB::Connection> panelDb()
    {
        if (!driver)
            driver = std::make_unique<DB::Driver>("sqlite", QV_DB_DRIVER_BUILD_DIR);
        return std::unique_ptr<DB::Connection>(driver->connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
    }

    uint64_t number(const std::string& sql)
    {
        std::unique_ptr<DB::Connection> c = panelDb();
        auto s = c->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64(static_cast<unsigned short>(0)) : 0;
    }

    std::string conf;
    std::string storedKey;
    // Configuration lines after the fixture's (a later line wins).
    std::string configExtra;
    std::unique_ptr<DB::Driver> driver;

    // While makers clients make customers with users, the reader keeps
    // being answered (see the cases below).
    void expectReadersAnsweredWhileCustomersAreMade(const std::string& prefix)
    {
        const json ask{{"port", httpPort}, {"key", kKey}, {"prefix", prefix}, {"makers", 4}, {"perMaker", 3},
                       {"quietReads", 40}};
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/Rest/readers_under_makers.py"}, ask.dump());
        const json out = json::parse(r.out, nullptr, false);
        ASSERT_TRUE(out.is_object() && out.contains("made")) << r.out << readFile(tmp / "quintovale.log");
        EXPECT_EQ(out["refused"], json::array()) << out.dump();
        EXPECT_EQ(out["made"], 12) << out.dump();
        std::string login = prefix;
        std::transform(login.begin(), login.end(), login.begin(), ::tolower);
        EXPECT_EQ(number("SELECT COUNT(*) FROM USERS WHERE U_LOGIN LIKE '" + login + "0%'"), 12u);
        std::vector<int> inside = out["readsInsideEachSave"].get<std::vector<int>>();
        ASSERT_EQ(inside.size(), 12u) << out.dump();
        std::sort(inside.begin(), inside.end());
        EXPECT_GE(inside[inside.size() / 2], 5) << "readers waited for the saves: " << out.dump();
        std::cout << "reader figures: " << out.dump() << "\n";
    }
};

// The database as an installation keeps it: SQLite in WAL mode.
class RestServiceWal : public RestService {
protected:
    RestServiceWal() { configExtra = "db_options = create,journal_mode=WAL\n"; }
};

// The service on a database of its own on the suite's MariaDB.
class RestServiceMariaDB : public RestService {
protected:
    RestServiceMariaDB()
    {
        const mariadbtest::Server& s = mariadbtest::server();
        configExtra = "db_driver = mysql\ndb_host = " + s.host + "\ndb_name = " + database.name +
                      "\ndb_user = " + s.user + "\ndb_password = " + s.password +
                      "\ndb_options = port=" + std::to_string(s.port) + "\n";
    }
    std::unique_ptr<DB::Connection> panelDb() override
    {
        if (!driver)
            driver = std::make_unique<DB::Driver>("mysql", QV_DB_DRIVER_BUILD_DIR);
        const mariadbtest::Server& s = mariadbtest::server();
        return std::unique_ptr<DB::Connection>(driver->connect(s.host.c_str(), database.name.c_str(), s.user.c_str(),
                                                               s.password.c_str(),
                                                               mariadbtest::TestDatabase::tcpOptions().c_str()));
    }
    mariadbtest::TestDatabase database;
};

TEST_F(RestService, ANewCustomerWithAnAccountOnTheLocalServer)
{
    // Without a key nothing is answered but the refusal.
    json none = api("GET", "/customers", nullptr, "");
    EXPECT_EQ(none["status"], 401) << none.dump();

    json contact = api("POST", "/contacts", {{"type", "person"}, {"firstName", "Kim"}, {"lastName", "Road"},
                                             {"email", "kim@example.org"}, {"countryCode", "DE"}});
    ASSERT_EQ(contact["status"], 201) << contact.dump();
    const std::string contactId = contact["body"]["data"]["id"];

    json customer = api("POST", "/customers",
                        {{"id", "K100"}, {"contact", contactId},
                         {"user", {{"login", "kim"}, {"password", "Road!Secret42"}, {"contact", contactId}}}});
    ASSERT_EQ(customer["status"], 201) << customer.dump();
    EXPECT_EQ(customer["location"], "/quintovale/api/v1/customers/K100");

    json account = api("POST", "/customers/K100/accounts",
                       {{"name", "k100web"}, {"webspace", 100}, {"webserver", "localhost"}});
    ASSERT_EQ(account["status"], 201) << account.dump() << readFile(tmp / "quintovale.log");
    EXPECT_EQ(account["location"], "/quintovale/api/v1/accounts/k100web");
    // No agent on the local server: the web work stays pending.
    EXPECT_GT(number("SELECT HC_UPDATESTATUS FROM HOSTINGCONTRACTS WHERE HC_NAME='k100web'"), 0u)
        << readFile(tmp / "quintovale.log");

    json read = api("GET", "/customers/K100/accounts/k100web");
    ASSERT_EQ(read["status"], 200) << read.dump();
    EXPECT_EQ(read["body"]["data"]["name"], "k100web");
    EXPECT_TRUE(read["body"]["data"]["id"].is_string());

    json list = api("GET", "/customers/K100/accounts?search=k100&sort=name,desc&count=1");
    ASSERT_EQ(list["status"], 200) << list.dump();
    EXPECT_EQ(list["body"]["count"], 1u);
    EXPECT_EQ(list["body"]["data"].size(), 1u);

    // The customer's answer carries no stored credential.
    json details = api("GET", "/customers/K100");
    ASSERT_EQ(details["status"], 200) << details.dump();
    const std::string text = details["body"].dump();
    EXPECT_EQ(text.find("Road!Secret42"), std::string::npos);
    EXPECT_EQ(text.find("{PBKDF2}"), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(storedKey), std::string::npos);

    json log = api("GET", "/log?sort=timestamp,desc");
    ASSERT_EQ(log["status"], 200) << log.dump();
    bool customerAdded = false, accountAdded = false;
    for (const auto& e : log["body"]["data"]) {
        customerAdded = customerAdded || e.value("message", "") == "Customer added";
        accountAdded = accountAdded || (e.value("message", "") == "Account added" && e.value("data", "") == "k100web");
    }
    EXPECT_TRUE(customerAdded) << log.dump();
    EXPECT_TRUE(accountAdded) << log.dump();
    json theirs = api("GET", "/customers/K100/log");
    ASSERT_EQ(theirs["status"], 200) << theirs.dump();

    // Hostile list input is refused, and nothing else happens.
    json hostile = api("GET", "/customers/K100/accounts?sort=name;DELETE%20FROM%20HOSTINGCONTRACTS");
    EXPECT_EQ(hostile["status"], 400);
    json huge = api("GET", "/customers?count=99999999");
    EXPECT_EQ(huge["status"], 400);
    EXPECT_EQ(number("SELECT COUNT(*) FROM HOSTINGCONTRACTS"), 1u);
}

TEST_F(RestService, ASavedSwitchReachesTheLoginPageOfTheRunningPanel)
{
    // Served once before the save, so that the page's settings are cached
    // and only the save's message can bring the change.
    const json before = pageData("/login");
    ASSERT_TRUE(before.is_object()) << readFile(tmp / "quintovale.log");
    EXPECT_FALSE(before.contains("mode")) << before.dump();
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "maintenance on" : "maintenance off");
        json saved = api("PATCH", "/panel", {{"maintenance", on}});
        ASSERT_EQ(saved["status"], 204) << saved.dump();
        EXPECT_TRUE(waitFor([&] { return pageData("/login").value("mode", 0) == (on ? 2 : 0); }))
            << pageData("/login").dump() << readFile(tmp / "quintovale.log");
    }
}

TEST_F(RestService, ARenewedPanelCertificateIsServedByTheNextHandshake)
{
    const std::string key = tmp / "panel.key";
    auto openssl = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        return run(args);
    };
    auto made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                         key, "-out", tmp / "panel.crt", "-days", "2", "-subj", "/CN=panel.test", "-addext",
                         "subjectAltName=DNS:panel.test", "-addext", "basicConstraints=critical,CA:FALSE"});
    ASSERT_EQ(made.status, 0) << made.out;
    json upload = api("POST", "/tls/certs",
                      {{"cert", readFile(tmp / "panel.crt")}, {"key", readFile(key)}, {"comment", "panel"}});
    ASSERT_EQ(upload["status"], 201) << upload.dump() << readFile(tmp / "quintovale.log");
    const std::string location = upload.value("location", "");
    const std::string certId = location.substr(location.rfind('/') + 1);
    // Chosen as the panel's by its row: the choice through the settings
    // announces itself, which would hide what the roll-out has to do.
    const uint64_t stored = number("SELECT SSL_ID FROM SSLCERTS WHERE SSL_COMMENT='panel'");
    ASSERT_GT(stored, 0u);
    ASSERT_EQ(number("SELECT COUNT(*) FROM RESELLERS WHERE RES_CUSTOMERID=1"), 1u);
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> c(driver.connect("", (tmp / "db/panel.db").c_str(), "", "", ""));
        c->exec(("UPDATE RESELLERS SET RES_TLSID=" + std::to_string(stored) + " WHERE RES_CUSTOMERID=1").c_str());
    }
    const std::string first = servedSerial();
    ASSERT_NE(first.find("serial="), std::string::npos) << first;

    auto renewed = openssl({"req", "-x509", "-new", "-key", key, "-out", tmp / "renewed.crt", "-days", "3", "-subj",
                            "/CN=panel.test", "-addext", "subjectAltName=DNS:panel.test", "-addext",
                            "basicConstraints=critical,CA:FALSE"});
    ASSERT_EQ(renewed.status, 0) << renewed.out;
    const std::string newSerial = openssl({"x509", "-noout", "-serial", "-in", tmp / "renewed.crt"}).out;
    ASSERT_NE(newSerial, first);
    json changed = api("PATCH", "/tls/certs/" + certId, {{"cert", readFile(tmp / "renewed.crt")}});
    ASSERT_EQ(changed["status"], 204) << changed.dump();
    EXPECT_TRUE(waitFor([&] { return servedSerial() == newSerial; }))
        << servedSerial() << " " << newSerial << "\n" << readFile(tmp / "quintovale.log");
}

// A customer's save with a user hashes the user's password (hundreds of
// milliseconds on purpose) before its write transaction, with no
// connection held; a reader waits neither for the writer's lock nor for its
// connection. Counted, not timed: while one customer is being made the
// reader keeps being answered, where a reader queued behind the hash got at
// most the one answer that came before the save took the writer.
TEST_F(RestServiceWal, AReaderIsAnsweredWhileCustomersWithUsersAreMade)
{
    expectReadersAnsweredWhileCustomersAreMade("W");
}

// On MariaDB the pool's few connections and the rows a save locks are what
// a reader would wait for.
TEST_F(RestServiceMariaDB, AReaderIsAnsweredWhileCustomersWithUsersAreMade)
{
    expectReadersAnsweredWhileCustomersAreMade("Q");
}

} // namespace

} // namespace restservice_test
