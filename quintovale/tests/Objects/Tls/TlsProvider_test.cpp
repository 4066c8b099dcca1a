// Certificate providers on SQLite and MariaDB: the entries of provider
// files and their field rules, the files read at start (one transaction
// each, a broken file skipped with its reason, the others loaded), the
// "register" run of the real module program path with what it is sent and
// what of its answer is stored, the refusals of a name that is no module,
// and the provider list.

#include "CustomerFixture.h"
#include "TlsModuleDouble.h"

#include "server/Certwright.h"
#include "server/Objects/Tls/TlsProvider.h"

#include "libtessel/Socket/EventLoop.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

namespace tlsprovider_test {

namespace {

using json = nlohmann::json;
using Objects::TlsProvider;

json entry(const std::string& name = "Test CA", json extra = json::object())
{
    json e{{"name", name}, {"description", "A test authority"}, {"logo", "test.svg"}, {"priority", 20},
           {"website", "https://ca.example.org/"}, {"configuration", {{"directory", "https://ca.test/dir"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().is_null())
            e.erase(it.key());
        else
            e[it.key()] = it.value();
    }
    return e;
}

class Providers : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    }

    void file(const std::string& name, const std::string& text)
    {
        std::ofstream(etc + "/" + name) << text;
    }
    void providerFile(const std::string& name, const std::string& module, const std::vector<json>& entries)
    {
        file(name, json{{"module", module}, {"providers", json(entries)}}.dump());
    }
    int load() { return Certwright::loadProviders(*conn, loop, etc); }
    bool logged(const std::string& part) const
    {
        for (const auto& [level, text] : log.got)
            if (text.find(part) != std::string::npos)
                return true;
        return false;
    }

    testsupport::TempDir tmp{"qvtlsprov"};
    std::string etc = tmp.file("etc");
    EventLoop loop;
    tlstest::ModuleDouble module;
    testsupport::CaptureChannel log{Log::DEBUG};
};

// One row per entry: what the provider-file rules say of it.
TEST_P(Providers, EntriesAreCheckedByTheirFieldRules)
{
    struct Case {
        const char* what;
        json change;
        json errors;
    } cases[] = {
        {"a complete entry", json::object(), "<no error>"},
        {"no priority", {{"priority", nullptr}}, {{"priority", "Missing input"}}},
        {"priority 101", {{"priority", 101}}, {{"priority", "Invalid input"}}},
        {"priority 0", {{"priority", 0}}, "<no error>"},
        {"priority 100", {{"priority", 100}}, "<no error>"},
        {"a negative priority", {{"priority", -1}}, {{"priority", "Invalid input"}}},
        {"a key without rule", {{"comment", "x"}}, {{"comment", "Unexpected input"}}},
        {"an empty website", {{"website", ""}}, "<no error>"},
        {"an ftp website", {{"website", "ftp://ca.example.org/"}}, {{"website", "Invalid input"}}},
        {"port 65536", {{"website", "https://ca.example.org:65536/"}}, {{"website", "Invalid input"}}},
        {"a logo of 64", {{"logo", std::string(64, 'l')}}, "<no error>"},
        {"a logo of 65", {{"logo", std::string(65, 'l')}}, {{"logo", "Invalid input"}}},
        {"a line break", {{"description", "two\nlines"}}, {{"description", "Invalid input"}}},
        {"enabled as text", {{"enabled", "false"}}, {{"enabled", "Invalid input"}}},
        {"any configuration", {{"configuration", "just text"}}, "<no error>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorsOf([&] { TlsProvider("vevi", entry("Test CA", c.change)); }), c.errors) << c.what;
}

TEST_P(Providers, AStartRegistersEveryEnabledProviderWithItsModule)
{
    module.answer(R"({"success": true, "cache": {"nonce": "n1"}, "inputs": {"newAccount": {"params": {"contact":
        {"type": "emailList"}}}}, "account": {"key": "SECRET-IN-ANSWER"}})");
    providerFile("tls-vevi.json", "vevi",
                 {entry("Test CA", {{"priority", 30}, {"logoDark", "dark.svg"}, {"freeDV", true}}),
                  entry("Off CA", {{"enabled", false}})});
    EXPECT_EQ(load(), 0);

    EXPECT_EQ(module.args(), "register\n");
    // The registration runs for at most 15 s; the module is told 10.
    EXPECT_EQ(json::parse(module.request()),
              json::parse(R"({"configuration": {"directory": "https://ca.test/dir", "timeBudget": 10}})"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLPROVIDERS"), "1");
    EXPECT_EQ(text("SELECT SP_MODULE FROM SSLPROVIDERS WHERE SP_NAME='Test CA'"), "vevi");
    EXPECT_EQ(text("SELECT SP_PRIO FROM SSLPROVIDERS"), "30");
    EXPECT_EQ(text("SELECT SP_FREE_DV FROM SSLPROVIDERS"), "1");
    EXPECT_EQ(text("SELECT SP_CACHE FROM SSLPROVIDERS"), R"({"nonce":"n1"})");
    EXPECT_EQ(text("SELECT SP_CFG_NEWACCOUNT FROM SSLPROVIDERS"), R"({"params":{"contact":{"type":"emailList"}}})");
    EXPECT_NE(text("SELECT SP_CONFIG_TS FROM SSLPROVIDERS"), "<null>");
    EXPECT_TRUE(logged("skipping 'Off CA' (disabled)"));
    EXPECT_TRUE(logged("registered new TLS provider: Test CA"));
    // The module's answer reaches the debug log without what it must not.
    EXPECT_TRUE(logged(": output: "));
    EXPECT_FALSE(logged("SECRET-IN-ANSWER"));

    // Unchanged files: nothing runs, nothing is written.
    exec("UPDATE SSLPROVIDERS SET SP_CACHE='{\"kept\":1}'");
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(module.runs(), 1u);
    EXPECT_EQ(text("SELECT SP_CACHE FROM SSLPROVIDERS"), R"({"kept":1})");

    // A registration older than the file: the stored cache goes to the
    // module, the entry's changed fields are written.
    exec("UPDATE SSLPROVIDERS SET SP_CONFIG_TS='2020-01-01 00:00:00', SP_PRIO=10");
    module.answer(R"({"success": true})");
    providerFile("tls-vevi.json", "vevi", {entry("Test CA", {{"priority", 50}, {"description", "Changed"}})});
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(module.runs(), 2u);
    EXPECT_EQ(json::parse(module.request())["cache"], json::parse(R"({"kept":1})"));
    EXPECT_EQ(text("SELECT SP_DESCRIPTION FROM SSLPROVIDERS"), "Changed");
    EXPECT_EQ(text("SELECT SP_PRIO FROM SSLPROVIDERS"), "10") << "the default priority is no change";
    EXPECT_EQ(text("SELECT SP_CFG_NEWACCOUNT FROM SSLPROVIDERS"), "null") << "the answer declared no inputs";
}

// A broken file is skipped with its name and reason; the files after it are
// still loaded, and nothing of the broken one remains.
TEST_P(Providers, ABrokenFileIsSkippedAndTheOthersAreLoaded)
{
    struct Case {
        const char* file;
        std::string text;
        const char* reason;
    } cases[] = {
        {"tls-a-nojson.json", "{\"module\": \"vevi\", ", "not a JSON document"},
        {"tls-b-noproviders.json", R"({"module": "vevi"})", "element 'providers' missing or invalid"},
        {"tls-c-nomodule.json", R"({"providers": []})", "element 'module' missing or invalid"},
        {"tls-d-path.json", json{{"module", "../../../bin/sh"}, {"providers", json::array({entry("Path CA")})}}.dump(),
         "Invalid TLS module name"},
        {"tls-e-blank.json", json{{"module", "vevi x"}, {"providers", json::array({entry("Blank CA")})}}.dump(),
         "Invalid TLS module name"},
        {"tls-f-badentry.json",
         json{{"module", "vevi"}, {"providers", json::array({entry("First CA"), entry("Typo CA", {{"prority", 1}})})}}.dump(),
         "prority (Unexpected input)"},
        {"tls-g-notjson-answer.json", json{{"module", "other"}, {"providers", json::array({entry("Other CA")})}}.dump(),
         "not a JSON answer"},
    };
    module.answer("this is not JSON", 0, "", 0, "other");
    for (const auto& c : cases)
        file(c.file, c.text);
    providerFile("tls-z-good.json", "vevi", {entry("Good CA")});
    EXPECT_EQ(load(), 0);
    for (const auto& c : cases)
        EXPECT_TRUE(logged(etc + "/" + c.file + ": " + c.reason)) << c.file;
    EXPECT_EQ(text("SELECT SP_NAME FROM SSLPROVIDERS"), "Good CA");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLPROVIDERS"), "1") << "First CA was rolled back with its file";
    EXPECT_EQ(module.runs(), 2u) << "First CA and Good CA; no path ever ran";
}

TEST_P(Providers, AFailedRegistrationStoresNothingAndSaysWhy)
{
    struct Case {
        const char* what;
        std::string out;
        int status;
        std::string error;
    } cases[] = {
        {"exit 3", R"({"success": true})", 3, ": returned with exit code 3"},
        {"refused with detail", R"({"success": false, "detail": "no directory"})", 0,
         ": call not successful. (no directory)"},
        {"success as text", R"({"success": "true"})", 0, ": call not successful."},
        {"a detail that is no text", R"({"success": false, "detail": 5})", 0, ": call not successful."},
    };
    for (const auto& c : cases) {
        module.answer(c.out, c.status);
        TlsProvider provider("vevi", entry());
        try {
            provider.save(*conn, loop, Date());
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error while registering Test CA: " + module.dir() +
                                                 "/certwright.vevi" + c.error)
                << c.what;
        }
        EXPECT_EQ(text("SELECT COUNT(*) FROM SSLPROVIDERS"), "0") << c.what;
    }
}

TEST_P(Providers, ANameKeepsItsModule)
{
    module.answer(R"({"success": true})", 0, "", 0, "x");
    module.answer(R"({"success": true})", 0, "", 0, "y");
    TlsProvider("x", entry()).save(*conn, loop, Date());
    try {
        TlsProvider("y", entry()).save(*conn, loop, Date());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "TLS provider 'Test CA' already registered with another module (x)");
    }
    EXPECT_EQ(module.runs("y"), 0u);
    // The current module name takes over a provider of any stored module,
    // and the former name runs the current program. (Without a time stamp
    // a registration always runs.)
    exec("UPDATE SSLPROVIDERS SET SP_CONFIG_TS=NULL");
    TlsProvider("vevi", entry()).save(*conn, loop, Date());
    EXPECT_EQ(module.runs("vevi"), 1u);
    EXPECT_EQ(text("SELECT SP_MODULE FROM SSLPROVIDERS"), "x");
    exec("UPDATE SSLPROVIDERS SET SP_MODULE='ssl-letsencrypt', SP_CONFIG_TS=NULL");
    TlsProvider("y", entry()).save(*conn, loop, Date());
    EXPECT_EQ(module.runs("y"), 1u);
    EXPECT_EQ(Certwright::modulePath("ssl-letsencrypt"), module.dir() + "/certwright.vevi");
}

TEST_P(Providers, TheListShowsRegisteredEnabledProvidersWithoutTheirConfiguration)
{
    module.answer(R"({"success": true, "inputs": {"newAccount": {}}})");
    TlsProvider("vevi", entry("B CA", {{"priority", 5}})).save(*conn, loop, Date());
    TlsProvider("vevi", entry("A CA", {{"priority", 5}, {"configuration", {{"authorization", {{"x", 1}}},
                                                                           {"secret", "hmac"}}}}))
        .save(*conn, loop, Date());
    TlsProvider("vevi", entry("First CA", {{"priority", 1}, {"configuration", "text"}})).save(*conn, loop, Date());
    TlsProvider("vevi", entry("Never registered")).save(*conn, loop, Date());
    exec("UPDATE SSLPROVIDERS SET SP_CONFIG_TS=NULL WHERE SP_NAME='Never registered'");
    exec("UPDATE SSLPROVIDERS SET SP_CONFIG_TS='2026-01-01 00:00:00' WHERE SP_NAME<>'Never registered'");
    exec("UPDATE SSLPROVIDERS SET SP_CFG_NEWACCOUNT='{\"params\":{}}' WHERE SP_NAME='B CA'");
    TestCaller user{1, 1, "en"};
    std::vector<json> got;
    for (const auto& p : TlsProvider::getList(*conn, user))
        got.push_back(p);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["name"], "First CA");
    EXPECT_EQ(got[1]["name"], "A CA");
    EXPECT_EQ(got[2]["name"], "B CA");
    EXPECT_EQ(got[1]["authorization"], json::parse(R"({"x": 1})"));
    EXPECT_FALSE(got[0].contains("authorization"));
    EXPECT_FALSE(got[1].contains("inputs"));
    EXPECT_EQ(got[2]["inputs"], json::parse(R"({"newAccount": {"params": {}}})"));
    for (const auto& p : got) {
        EXPECT_FALSE(p.contains("configuration"));
        EXPECT_FALSE(p.contains("logoDark"));
        EXPECT_FALSE(p.dump().find("hmac") != std::string::npos);
    }
}

// What a module's output looks like in the log: its secrets at any depth
// are gone, free text loses its PEM blocks and is cut short.
TEST(ModuleOutputInTheLog, KeysAndAccountsAreRedactedAtAnyDepth)
{
    const std::string pem = "-----BEGIN EC PRIVATE KEY-----\nPEMSECRET\n-----END EC PRIVATE KEY-----";
    struct Case {
        const char* what;
        std::string text;
        std::string secret;
        std::string kept;
    } cases[] = {
        {"an account at the top", json{{"account", {{"privateKey", "TOPSECRET"}}}, {"id", "a1"}}.dump(), "TOPSECRET",
         "\"id\":\"a1\""},
        {"a key deep in an array", json{{"orders", {{{"x", {{"key", "DEEPSECRET"}}}}}}}.dump(), "DEEPSECRET",
         "\"key\":\"(redacted)\""},
        {"an EAB HMAC", json{{"eab-hmac", "HMACSECRET"}, {"eab-kid", "kid1"}}.dump(), "HMACSECRET", "kid1"},
        {"a PEM block in free text", "error: could not use\n" + pem + "\nretrying", "PEMSECRET", "retrying"},
        {"a PEM block cut short", "oops " + pem.substr(0, 40), "PEMSE", "oops"},
    };
    for (const auto& c : cases) {
        const std::string shown = Certwright::redactForLog(c.text);
        EXPECT_EQ(shown.find(c.secret), std::string::npos) << c.what << ": " << shown;
        EXPECT_NE(shown.find(c.kept), std::string::npos) << c.what << ": " << shown;
    }
    EXPECT_LE(Certwright::redactForLog(std::string(100000, 'x')).size(), 2000u);
}

} // namespace

QV_ON_BOTH_BACKENDS(Providers);

// The budget a module is given for a run: below the run's limit whatever
// the provider's configuration says, a smaller one of its own kept.
TEST(ModuleBudget, EveryRunTellsTheModuleToEndBeforeThePanelDoes)
{
    struct Case {
        const char* what;
        json configuration;
        json expected;
    } cases[] = {
        {"none", nullptr, {{"timeBudget", 20}}},
        {"no budget", {{"directory", "d"}}, {{"directory", "d"}, {"timeBudget", 20}}},
        {"a longer one", {{"timeBudget", 180}}, {{"timeBudget", 20}}},
        {"a shorter one", {{"timeBudget", 5}}, {{"timeBudget", 5}}},
        {"no number", {{"timeBudget", "forever"}}, {{"timeBudget", 20}}},
        {"none at all", {{"timeBudget", 0}}, {{"timeBudget", 20}}},
        {"not an object", "text", "text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Certwright::budgeted(c.configuration, 30), c.expected) << c.what;
    EXPECT_EQ(Certwright::timeBudget(15), 10);
    EXPECT_EQ(Certwright::timeBudget(1), 1);
}

} // namespace tlsprovider_test
