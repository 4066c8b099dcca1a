// The TLS accounts and providers resources on SQLite and MariaDB over real
// HTTP, with the module program started as the panel starts it: rights
// and scope, the shapes of the answers, the parked registration and
// deactivation answered when the module run ends, the group's limit, and
// no account key in any answer or log line.

#include "RestFixture.h"
#include "CustomerFixture.h"
#include "ProcessTestSupport.h"
#include "TlsModuleDouble.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Tls/TlsAccount.h"

#include "common/ProcessManager.h"

#include "libtessel/Socket/Qvcp/QvcpTask.h"

#include <sys/resource.h>

#include <filesystem>

namespace tlsaccountsrest_test {

namespace {

using namespace resttest;

const char* const kSecretKey = "-----BEGIN PRIVATE KEY-----\nACCOUNTKEYSECRET\n-----END PRIVATE KEY-----";
const char* const kHmac = "EABHMACSECRETVALUE";

class RestTlsAccounts : public RestApi {
protected:
    void SetUp() override
    {
        RestApi::SetUp();
        tlstest::ensureProductColumns(*conn);
        QvcpTask::init(server->loop);
        ProcessManager::init(server->loop);
        for (int customer : {1, 3, 5})
            grant(customer, Rights::HOSTING_TLS);
        exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_PRIO, SP_WEBSITE, "
             "SP_CONFIG, SP_CACHE, SP_CFG_NEWACCOUNT, SP_CONFIG_TS) VALUES (1, 'Test CA', 'vevi', 'Test', 'test.svg', "
             "20, '', '{\"directory\":\"https://ca.test/dir\",\"authorization\":{\"type\":\"eab\"},"
             "\"hmac\":\"CONFIGSECRET\"}', '{\"nonce\":\"n\"}', "
             "'{\"params\":{\"termsOfServiceAgreed\":{\"type\":\"boolean\",\"required\":true},"
             "\"eab-hmac\":{\"type\":\"string\",\"pattern\":\"^[A-Z]+$\"}}}', '2026-01-01 00:00:00')");
        module.answer(json{{"success", true},
                           {"account", {{"privateKey", kSecretKey}, {"url", "https://ca.test/acct/9"}}},
                           {"id", "https://ca.test/acct/9"},
                           {"createdAt", "2026-05-06T07:08:09Z"},
                           {"log", {"created"}}}
                          .dump());
    }
    void TearDown() override
    {
        ProcessManager::killAll();
        ProcessManager::cleanup();
        RestApi::TearDown();
    }
    json newAccount() const
    {
        return json{{"provider", "Test CA"}, {"comment", "shop"},
                    {"params", {{"termsOfServiceAgreed", true}, {"eab-hmac", kHmac}}}};
    }
    // A created account's address below "/api/v1".
    std::string create(const std::string& key)
    {
        Reply r = call(key, "POST", "/tls/accounts", newAccount());
        EXPECT_EQ(r.status, 201) << r.body;
        const std::string location = r.headers["location"];
        const std::string prefix = "/quintovale/api/v1";
        return location.rfind(prefix, 0) == 0 ? location.substr(prefix.size()) : location;
    }
    void expectNoSecret(const Reply& r)
    {
        expectNoCredential(r);
        for (const char* secret : {"ACCOUNTKEYSECRET", kHmac, "CONFIGSECRET", "accountKey", "privateKey"})
            EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    }

    tlstest::ModuleDouble module;
};

TEST_P(RestTlsAccounts, AnAccountIsRegisteredListedReadEditedAndDeactivated)
{
    testsupport::CaptureChannel log(Log::DEBUG);
    Reply made = call(kC200Key, "POST", "/tls/accounts", newAccount());
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.headers["content-type"].rfind("application/json", 0), 0u);
    EXPECT_EQ(json::parse(made.body), json::parse(R"({"success":true})"));
    expectNoSecret(made);

    // What the module was given: the checked parameters at the top, the
    // provider's configuration and cache.
    EXPECT_EQ(module.args(), "createAccount\n");
    const json request = json::parse(module.request());
    EXPECT_EQ(request["termsOfServiceAgreed"], true);
    EXPECT_EQ(request["eab-hmac"], kHmac);
    EXPECT_EQ(request["configuration"]["directory"], "https://ca.test/dir");
    // Below the panel's limit of the run, so that the module answers.
    EXPECT_EQ(request["configuration"]["timeBudget"], 20);
    EXPECT_EQ(request["cache"], json::parse(R"({"nonce":"n"})"));

    EXPECT_EQ(text("SELECT SA_CUSTOMERID FROM SSLACCOUNTS"), "3");
    EXPECT_EQ(text("SELECT SA_ACCOUNTID FROM SSLACCOUNTS"), "https://ca.test/acct/9");
    EXPECT_EQ(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS").find("ACCOUNTKEYSECRET"), std::string::npos);
    EXPECT_EQ(json::parse(Crypt::decrypt(text("SELECT SA_ACCOUNTOBJ FROM SSLACCOUNTS")))["privateKey"], kSecretKey);
    bool answerLogged = false;
    for (const auto& [level, line] : log.got) {
        EXPECT_EQ(line.find("ACCOUNTKEYSECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find(kHmac), std::string::npos) << line;
        answerLogged = answerLogged || (line.rfind("output: ", 0) == 0 && line.find("\"account\":\"(redacted)\"") !=
                                                                                   std::string::npos);
    }
    EXPECT_TRUE(answerLogged) << "the module's answer is logged, its account redacted";

    const std::string path = made.headers["location"].substr(std::string("/quintovale/api/v1").size());
    const std::string id = path.substr(path.rfind('/') + 1);
    Reply list = get(kC200Key, "/tls/accounts");
    ASSERT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(list.doc["data"].size(), 1u);
    EXPECT_EQ(list.doc["data"][0]["id"], id);
    EXPECT_EQ(list.doc["data"][0]["certificates"], 0);
    EXPECT_FALSE(list.doc["data"][0].contains("products"));
    expectNoSecret(list);
    EXPECT_EQ(get(kC200Key, "/tls/accounts?show=products").doc["data"][0].contains("products"), false);
    EXPECT_EQ(get(kC200Key, "/tls/accounts?sort=id").status, 400);
    EXPECT_EQ(get(kC200Key, "/tls/accounts?show=key").status, 400);

    Reply one = get(kC200Key, path);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.doc["data"], json::parse(R"({"accountId": "https://ca.test/acct/9", "certificates": 0,
        "comment": "shop", "created": "2026-05-06T07:08:09Z", "logo": "test.svg", "provider": "Test CA"})"));
    expectNoSecret(one);

    EXPECT_EQ(call(kC200Key, "PATCH", path, json::object()).status, 204);
    EXPECT_EQ(call(kC200Key, "PATCH", path, json{{"comment", "renamed"}}).status, 204);
    EXPECT_EQ(text("SELECT SA_COMMENT FROM SSLACCOUNTS"), "renamed");
    EXPECT_EQ(call(kC200Key, "PATCH", path, json{{"comment", std::string(201, 'x')}}).status, 400);

    // Deactivation: the module gets the account object; on success the row
    // goes.
    module.answer(R"({"success": true, "account": {"status": "deactivated"}})");
    Reply gone = call(kC200Key, "DELETE", path);
    EXPECT_EQ(gone.status, 204) << gone.body;
    EXPECT_EQ(module.args(), "deactivateAccount\n");
    EXPECT_EQ(json::parse(module.request())["account"]["privateKey"], kSecretKey);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "0");
    EXPECT_EQ(get(kC200Key, "/tls/accounts").doc["data"], json::array());
}

TEST_P(RestTlsAccounts, RightsAndScopeComeFirst)
{
    const std::string path = create(kC200Key);
    const size_t runs = module.runs();
    // Another customer's key: as if there were no such account.
    EXPECT_EQ(get(kC400Key, path).status, 404);
    EXPECT_EQ(call(kC400Key, "PATCH", path, json{{"comment", "x"}}).status, 404);
    EXPECT_EQ(call(kC400Key, "DELETE", path + "?deactivate=false").status, 404);
    EXPECT_EQ(call(kC400Key, "DELETE", path).status, 404);
    EXPECT_EQ(get(kC400Key, "/tls/accounts").doc["data"], json::array());
    EXPECT_EQ(get(kC200Key, "/tls/accounts/notanid").status, 404);
    // The read-only key reads, and neither creates nor changes nor deletes.
    EXPECT_EQ(get(kReadOnlyKey, path).status, 200);
    EXPECT_EQ(call(kReadOnlyKey, "POST", "/tls/accounts", newAccount()).status, 401);
    EXPECT_EQ(call(kReadOnlyKey, "PATCH", path, json{{"comment", "x"}}).status, 401);
    EXPECT_EQ(call(kReadOnlyKey, "DELETE", path).status, 401);
    // Without the TLS right nothing.
    EXPECT_EQ(get(kResellerKey, "/tls/accounts").status, 401);
    EXPECT_EQ(get(kResellerKey, "/tls/providers").status, 401);
    EXPECT_EQ(get("", "/tls/accounts").status, 401);
    // Bad input is answered before any run.
    EXPECT_EQ(call(kC200Key, "POST", "/tls/accounts", json{{"provider", "Test CA"}}).status, 400);
    EXPECT_EQ(call(kC200Key, "POST", "/tls/accounts", json{{"provider", "Nobody"}}).status, 404);
    EXPECT_EQ(call(kC200Key, "DELETE", path + "?deactivate=").status, 400);
    EXPECT_EQ(call(kC200Key, "DELETE", path + "?deactivate=yes").status, 400);
    EXPECT_EQ(module.runs(), runs);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "1");
    // Removal in the panel alone.
    EXPECT_EQ(call(kC200Key, "DELETE", path + "?deactivate=false").status, 204);
    EXPECT_EQ(module.runs(), runs);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "0");
}

// One row per run that failed at the provider: the provider's failure,
// 502 with the module's text, nothing is stored, and the connection serves
// its next request.
TEST_P(RestTlsAccounts, ARegistrationFailedAtTheProviderAnswers502AndStoresNothing)
{
    struct Case {
        const char* what;
        std::string out;
        int status;
        std::string detail;
    } cases[] = {
        {"exit 1", R"({"success": true})", 1, "Failed to create TLS account. see log for details!"},
        {"refused", R"({"success": false, "detail": "account does not exist"})", 0,
         "Call not successful. (account does not exist)"},
        {"no JSON", "garbage", 0, ""},
        {"a log line that is a number", R"({"success": true, "log": [5], "account": {"key": "x"}})", 0, ""},
        {"an id that is a number", R"({"success": true, "id": 5})", 0, ""},
    };
    for (const auto& c : cases) {
        module.answer(c.out, c.status, "", 0);
        Reply r = call(kC200Key, "POST", "/tls/accounts", newAccount());
        EXPECT_EQ(r.status, 502) << c.what << " " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.what;
        } else {
            EXPECT_FALSE(r.detail().empty()) << c.what << ": the reason is told";
        }
        EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "0") << c.what;
    }
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        EXPECT_TRUE(QvcpTask::_tasksList.empty()) << "every parked request was released";
    }
    EXPECT_EQ(ProcessManager::openProcesses(), 0u);
}

// The provider did not deactivate the account: 502 with its reason, bounded
// and printable, and the account stays in the panel.
TEST_P(RestTlsAccounts, ADeactivationFailedAtTheProviderAnswers502AndKeepsTheAccount)
{
    const std::string path = create(kC200Key);
    module.answer(R"({"success": false, "detail": "unreachable"})");
    Reply r = call(kC200Key, "DELETE", path);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.detail(), "Call not successful. (unreachable)");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "1");

    module.answer(R"({"success": true})", 9);
    r = call(kC200Key, "DELETE", path + "?deactivate=true");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.detail(), "Failed to deactivate TLS account. see log for details!");
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "1");

    // A hostile reason: no control character and no flood reaches the
    // client.
    module.answer(json{{"success", false}, {"detail", "down\r\nSet-Cookie: x=1\n" + std::string(100000, 'y')}}.dump());
    r = call(kC200Key, "DELETE", path);
    EXPECT_EQ(r.status, 502) << r.body.substr(0, 300);
    const std::string detail = r.detail();
    EXPECT_EQ(detail.rfind("Call not successful. (down\\x0d\\x0aSet-Cookie: x=1\\x0a", 0), 0u) << detail.substr(0, 200);
    EXPECT_EQ(detail.find('\n'), std::string::npos);
    EXPECT_EQ(detail.find('\r'), std::string::npos);
    EXPECT_LT(detail.size(), 1100u);
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "1");
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        EXPECT_TRUE(QvcpTask::_tasksList.empty()) << "every parked request was released";
    }
    // The account is still the caller's and goes once the provider agrees.
    module.answer(R"({"success": true, "account": {"status": "deactivated"}})");
    EXPECT_EQ(call(kC200Key, "DELETE", path).status, 204);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "0");
}

// Three runs at a time: a fourth start is refused at once and holds no
// place; once a run has ended, the next one starts.
TEST_P(RestTlsAccounts, TheGroupRunsThreeAtATime)
{
    module.answer(R"({"success": true, "account": {}})", 0, "", 2);
    TestCaller customer{3, 4, "en", {{2, 12}}};
    int done = 0;
    for (int i = 0; i < 3; ++i) {
        auto account = std::make_unique<Objects::TlsAccount>(*conn, newAccount(), "en");
        Objects::TlsAccount::asyncCreate(
            std::move(account), customer,
            [&](Objects::TlsAccount::RunEnd, const Objects::TlsAccount&, const std::string&) { ++done; });
    }
    auto fourth = std::make_unique<Objects::TlsAccount>(*conn, newAccount(), "en");
    try {
        Objects::TlsAccount::asyncCreate(
            std::move(fourth), customer,
            [&](Objects::TlsAccount::RunEnd, const Objects::TlsAccount&, const std::string&) { ++done; });
        ADD_FAILURE() << "a fourth run started";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error while creating account: Process limit reached!");
    }
    Reply refused = call(kC200Key, "POST", "/tls/accounts", newAccount());
    EXPECT_EQ(refused.status, 500) << refused.body;
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        EXPECT_TRUE(QvcpTask::_tasksList.empty()) << "the refused request was not left parked";
    }
    EXPECT_TRUE(proctest::runUntil(server->loop, [&] { return done == 3; }, 10));
    EXPECT_EQ(ProcessManager::openProcesses(), 0u);
    module.answer(R"({"success": true, "account": {}})");
    EXPECT_EQ(call(kC200Key, "POST", "/tls/accounts", newAccount()).status, 201);
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "4");
}

// A client that goes away while the module runs: the run still ends and
// stores the account, and neither the parked request nor the run is left
// behind.
TEST_P(RestTlsAccounts, AClientGoneBeforeTheRunEndsLeavesNothingBehind)
{
    module.answer(R"({"success": true, "account": {}})", 0, "", 1);
    {
        httptest::Client c(*server);
        const std::string body = newAccount().dump();
        EXPECT_TRUE(c.send(httptest::jsonRequest("POST", "/quintovale/api/v1/tls/accounts", "test",
                                                 {"Authorization: Bearer " + kC200Key},
                                                 httptest::bodyHeaders(body, "application/json"), body)));
        EXPECT_TRUE(proctest::runUntil(server->loop, [&] { return module.runs() == 1; }, 10));
    }
    auto settled = [&] {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        return QvcpTask::_tasksList.empty() && ProcessManager::openProcesses() == 0;
    };
    EXPECT_TRUE(proctest::runUntil(server->loop, settled, 10));
    EXPECT_EQ(text("SELECT COUNT(*) FROM SSLACCOUNTS"), "1");
    // The connection after it is served as ever.
    EXPECT_EQ(get(kC200Key, "/tls/accounts").status, 200);
}

// A start that fails after the run joined its group (here: no descriptor
// left for its pipes) gives the place back and calls nothing.
TEST_P(RestTlsAccounts, AFailedStartHoldsNoPlaceInTheGroup)
{
    TestCaller customer{3, 4, "en", {{2, 12}}};
    bool called = false;
    auto account = std::make_unique<Objects::TlsAccount>(*conn, newAccount(), "en");
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        (void)entry, ++open;
    rlimit tight = before;
    tight.rlim_cur = open;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string error;
    try {
        Objects::TlsAccount::asyncCreate(
            std::move(account), customer,
            [&](Objects::TlsAccount::RunEnd, const Objects::TlsAccount&, const std::string&) { called = true; });
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(error.rfind("Error while creating account: Failed to create ", 0), 0u) << error;
    EXPECT_EQ(ProcessManager::openProcesses(), 0u);
    EXPECT_FALSE(called);
    EXPECT_EQ(module.runs(), 0u);
    // The three places are all there.
    int done = 0;
    for (int i = 0; i < 3; ++i)
        Objects::TlsAccount::asyncCreate(
            std::make_unique<Objects::TlsAccount>(*conn, newAccount(), "en"), customer,
            [&](Objects::TlsAccount::RunEnd, const Objects::TlsAccount&, const std::string&) { ++done; });
    EXPECT_TRUE(proctest::runUntil(server->loop, [&] { return done == 3; }, 10));
}

TEST_P(RestTlsAccounts, TheProvidersAreTheRegisteredOnesWithoutTheirConfiguration)
{
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_PRIO, SP_WEBSITE, "
         "SP_CONFIG, SP_CONFIG_TS) VALUES (2, 'A CA', 'vevi', 'A', 'a.svg', 20, 'https://a.test', 'null', "
         "'2026-01-01 00:00:00')");
    exec("INSERT INTO SSLPROVIDERS (SP_ID, SP_NAME, SP_MODULE, SP_DESCRIPTION, SP_LOGO, SP_PRIO, SP_WEBSITE) VALUES "
         "(3, 'Unregistered', 'vevi', 'U', 'u.svg', 1, '')");
    Reply r = get(kC400Key, "/tls/providers?sort=nonsense&page=9");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.doc["data"].size(), 2u);
    EXPECT_EQ(r.doc["data"][0]["name"], "A CA");
    EXPECT_EQ(r.doc["data"][1]["name"], "Test CA");
    EXPECT_EQ(r.doc["data"][1]["authorization"], json::parse(R"({"type": "eab"})"));
    EXPECT_TRUE(r.doc["data"][1]["inputs"]["newAccount"]["params"].contains("eab-hmac"));
    EXPECT_FALSE(r.doc["data"][0].contains("inputs"));
    EXPECT_FALSE(r.doc.contains("count"));
    expectNoSecret(r);
}

} // namespace

QV_ON_BOTH_BACKENDS(RestTlsAccounts);

} // namespace tlsaccountsrest_test
