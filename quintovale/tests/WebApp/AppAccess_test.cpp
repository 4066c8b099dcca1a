// Who reaches which endpoint of the browser application: every route of the
// application's route table under /app/, asked by each kind of caller over
// real HTTP on loopback, with the server job queue and the panel database
// on SQLite and MariaDB, and the status each must get.
//
// The callers: the administrator (customer 1), a reseller's main user
// (customer 2, which may log in, use the API and manage users and
// customers), a customer's main user (c200, customer 3), a restricted user
// of that customer (c200staff), the web login of a mailbox of customer 3, a
// first-run session confirmed on the command line, and a browser without a
// session. The mailbox's number is the administrator's user id: a scope
// that took the one for the other would hand the mailbox every hosting
// account of its customer.

#include "AppFixture.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Panel/Onboarding.h"
#include "server/Objects/Users/User.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/WebApp/Deferral.h"

#include "libtessel/Socket/Http/WebsocketRouter.h"

#include <array>
#include <sstream>

namespace appaccess_test {

namespace {

using apptest::Reply;
using nlohmann::json;

enum Caller { ADMIN, RESELLER, CUSTOMER, RESTRICTED, MAILBOX, ONBOARDING, ANONYMOUS, CALLERS };
const char* const kCallerNames[CALLERS] = {"administrator", "reseller", "customer user", "restricted user",
                                           "mailbox", "onboarding session", "anonymous"};

class AppAccess : public apptest::AppRoutes {
protected:
    void SetUp() override
    {
        AppRoutes::SetUp();
        // The routes as the panel installs them: the application's HTTP
        // routes and its WebSocket upgrade, answered from the job queue's
        // workers, with the deferred answers waiting on the server's loop.
        queue = std::make_unique<QvServerJobQueue>(&server->loop, 3, 3, 3);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        App::Deferral::init(server->loop, *queue);
        QvServerJobQueue* jq = queue.get();
        router = std::make_unique<HttpRouter>([jq](HttpRequest& r) { jq->push(static_cast<Request*>(&r)); });
        websocketRouter = std::make_unique<WebsocketRouter>([](WebsocketRequest&) {});
        // A WebSocket subscribes its session's pushes on the bus; none is
        // sent here.
        msgBus.init(&server->loop, [](std::function<void()>) {});
        App::addRoutes(*router, *websocketRouter);

        // The provider's own rights beside those every installation has:
        // passkeys (1, 4), customers (1, 7) and reseller settings (1, 9).
        for (Permissions::Pair right : {Rights::PANEL_OWN_PASSWORD, Rights::PANEL_CUSTOMERS, Rights::PANEL_SETTINGS})
            grant(1, right);
        for (Permissions::Pair right :
             {Rights::PANEL_LOGIN, Rights::PANEL_API, Rights::PANEL_USERS, Rights::PANEL_CUSTOMERS})
            grant(2, right);
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=2 WHERE CON_ID=102");
        exec("UPDATE CONTACTS SET CON_CUSTOMERID=3 WHERE CON_ID IN (104, 105)");
    }
    void TearDown() override
    {
        msgBus.shutdown();
        queue->stop();
        queue.reset();
        router.reset();
        websocketRouter.reset();
        AppRoutes::TearDown();
    }

    void grant(int customer, Permissions::Pair right)
    {
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) VALUES (" +
             std::to_string(customer) + ", " + std::to_string(right.module()) + ", " +
             std::to_string(right.permission()) + ", 0)");
    }

    struct Session {
        websessiontest::Browser browser;
        std::string id;
    };

    Session logIn(const std::string& login, const std::string& password, const std::string& ip)
    {
        Session s;
        s.browser.ip = ip;
        auto headers = s.browser.headers();
        headers.push_back("Content-Type: application/json");
        Reply r = call("POST", "/app/login",
                       json{{"login", login}, {"passwd", password}, {"auth", {{"confirm", true}}}}.dump(), headers);
        const std::string cookie = r.headers["set-cookie"];
        EXPECT_EQ(r.status, 200) << login << ": " << r.body;
        EXPECT_EQ(cookie.rfind("id=", 0), 0u) << login;
        s.browser.cookie = cookie.substr(3, cookie.find(';') - 3);
        s.id = r.doc.value("id", "");
        EXPECT_FALSE(s.id.empty()) << login;
        return s;
    }

    // The first-run session of a panel whose administrator has no password
    // yet, confirmed on the command line; the set-up is over afterwards.
    Session firstRunSession()
    {
        const std::string hash = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=1");
        exec("UPDATE USERS SET U_PASSWORD=NULL WHERE U_ID=1");
        Session s;
        s.browser.ip = "192.0.2.60";
        auto headers = s.browser.headers();
        headers.push_back("Content-Type: application/json");
        Reply r = call("POST", "/app/onboarding/session", json{{"lang", "en"}}.dump(), headers);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string cookie = r.headers["set-cookie"];
        s.browser.cookie = cookie.substr(3, cookie.find(';') - 3);
        s.id = r.doc["data"].value("id", "");
        const std::string code = r.doc["data"].value("code", "");
        exec("UPDATE SESSIONS SET S_LOGINTOKEN='" + code + "-OK' WHERE S_USERTYPE=2");
        exec("UPDATE USERS SET U_PASSWORD='" + hash + "' WHERE U_ID=1");
        Objects::Onboarding::checkOnboarding(*conn);
        return s;
    }

    Reply ask(const Session& s, const std::string& method, const std::string& path, const std::string& body,
              std::vector<std::string> extra)
    {
        auto headers = s.browser.headers();
        headers.insert(headers.end(), extra.begin(), extra.end());
        std::string target = path;
        if (!s.id.empty())
            target += (path.find('?') == std::string::npos ? "?id=" : "&id=") + s.id;
        const bool framed = !body.empty() || method == "POST" || method == "PATCH";
        if (framed && std::none_of(extra.begin(), extra.end(),
                                   [](const std::string& h) { return h.rfind("Content-Type:", 0) == 0; }))
            headers.push_back("Content-Type: application/json");
        return httptest::exchange(*server,
                                  httptest::jsonRequest(method, "/quintovale" + target, "panel.test", headers,
                                                        framed ? httptest::bodyHeaders(body) : "", body),
                                  60.0);
    }

    std::unique_ptr<QvServerJobQueue> queue;
    std::unique_ptr<WebsocketRouter> websocketRouter;
};

TEST_P(AppAccess, EveryEndpointAnswersEachKindOfCallerAsItMay)
{
    // The fixture's mailbox has the administrator's number.
    ASSERT_EQ(count("SELECT COUNT(*) FROM MAILBOXES, USERS WHERE MB_ID=U_ID AND U_LOGIN='admin'"), 1u);
    std::array<Session, CALLERS> callers;
    callers[ONBOARDING] = firstRunSession();
    callers[ADMIN] = logIn("admin", "secret", "192.0.2.10");
    callers[RESELLER] = logIn("reseller", "secret", "192.0.2.20");
    callers[CUSTOMER] = logIn("c200", "secret", "192.0.2.30");
    callers[RESTRICTED] = logIn("c200staff", "secret", "192.0.2.40");
    callers[MAILBOX] = logIn("info@example.org", "mailpass1", "192.0.2.50");
    callers[ANONYMOUS].browser.ip = "192.0.2.70";
    ASSERT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_USERTYPE=1 AND S_USERID=1 AND S_FREE=0"), 1u);

    const std::string websocket = "Upgrade: websocket";
    const std::vector<std::string> upgrade = {"Connection: Upgrade", websocket,
                                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                              "Sec-WebSocket-Version: 13", "Sec-WebSocket-Protocol: qvws1"};
    struct Row {
        std::string method, path, body;
        std::array<int, CALLERS> status; // in the order of Caller
        std::vector<std::string> headers = {};
    } rows[] = {
        // Read with the table: the API documentation comes from the resource
        // archive, which this test has not (500 once the right is passed);
        // the mailbox owner reads and changes its own settings; the
        // administrator reaches the plan features and the reseller settings; the
        // password dictionary is not installed here (404); the mail client
        // profile and auto-configuration need no session; the first-run
        // endpoints refuse once the set-up is done.
        // clang-format off
        //                                                               admin reseller customer restricted mailbox onboarding anonymous
        {"GET", "/app/apidoc", "",                                       {500, 500, 500, 401, 401, 401, 401}},
        {"GET", "/app/auth/webauthn", "",                                {200, 401, 401, 401, 401, 401, 401}},
        {"POST", "/app/auth/webauthn", "{}",                             {400, 401, 401, 401, 401, 401, 401}},
        {"PATCH", "/app/auth/webauthn", "{}",                            {400, 401, 401, 401, 401, 401, 401}},
        {"GET", "/app/dashboard", "",                                    {200, 200, 200, 200, 401, 401, 401}},
        {"POST", "/app/login", "{}",                                     {401, 401, 401, 401, 401, 401, 401}},
        {"POST", "/app/login/reset", "{}",                               {400, 400, 400, 400, 401, 401, 401}},
        {"GET", "/app/login/sso", "",                                    {400, 400, 400, 400, 400, 400, 400}},
        {"GET", "/app/mailbox", "",                                      {401, 401, 401, 401, 200, 401, 401}},
        {"PATCH", "/app/mailbox", "{}",                                  {401, 401, 401, 401, 204, 401, 401}},
        {"GET", "/app/mobileconfig/info@example.org", "",                {200, 200, 200, 200, 200, 200, 200}},
        {"POST", "/app/onboarding/otp", "{}",                            {400, 400, 400, 400, 400, 400, 401}},
        {"POST", "/app/onboarding/save", "{}",                           {401, 401, 401, 401, 401, 401, 401}},
        {"POST", "/app/onboarding/session", "{\"lang\":\"en\"}",         {401, 401, 401, 401, 401, 401, 401}},
        {"GET", "/app/perm", "",                                         {200, 200, 200, 200, 401, 401, 401}},
        {"GET", "/app/session", "",                                      {200, 200, 200, 200, 200, 200, 401}},
        {"POST", "/app/usersession", "{\"user\":\"c200staff\"}",         {200, 200, 401, 401, 401, 401, 401}},
        {"GET", "/app/apikeys", "",                                      {200, 200, 200, 401, 401, 401, 401}},
        {"POST", "/app/apikeys", "{}",                                   {400, 400, 400, 401, 401, 401, 401}},
        {"GET", "/app/apikeys/AAAAAA", "",                               {404, 404, 404, 401, 401, 401, 401}},
        {"PATCH", "/app/apikeys/AAAAAA", "{}",                           {404, 404, 404, 401, 401, 401, 401}},
        {"DELETE", "/app/apikeys/AAAAAA", "",                            {404, 404, 404, 401, 401, 401, 401}},
        {"POST", "/app/db-sso", "{}",                                    {400, 400, 400, 400, 400, 400, 400}},
        {"GET", "/app/preferences", "",                                  {200, 200, 200, 200, 401, 401, 401}},
        {"PATCH", "/app/preferences", "{}",                              {204, 204, 204, 204, 401, 401, 401}},
        {"PATCH", "/app/preferences-v3/theme", "{\"value\":\"dark\"}",   {204, 204, 204, 204, 401, 401, 401}},
        {"GET", "/app/search?q=web", "",                                 {200, 200, 200, 200, 401, 401, 401}},
        {"GET", "/app/settings", "",                                     {200, 401, 401, 401, 401, 401, 401}},
        {"PATCH", "/app/settings", "{}",                                 {204, 401, 401, 401, 401, 401, 401}},
        {"GET", "/app/template-features", "",                            {200, 401, 401, 401, 401, 401, 401}},
        {"GET", "/app/autodiscover", "",                                 {400, 400, 400, 400, 400, 400, 400}},
        {"POST", "/app/autodiscover", "",                                {400, 400, 400, 400, 400, 400, 400}},
        {"GET", "/app/passwords", "",                                    {404, 404, 404, 404, 404, 404, 401}},
        {"GET", "/app/ws", "",                                           {101, 101, 101, 101, 101, 101, 401}, upgrade},
        // Last: it ends the session.
        {"POST", "/app/logout", "{}",                                    {200, 200, 200, 200, 200, 200, 401}},
        // clang-format on
    };
    std::ostringstream table;
    for (const Row& row : rows) {
        table << row.method << " " << row.path << ":";
        for (int who = 0; who < CALLERS; who++) {
            SCOPED_TRACE(row.method + " " + row.path + " as " + kCallerNames[who]);
            Reply r = ask(callers[who], row.method, row.path, row.body, row.headers);
            table << " " << r.status;
            EXPECT_EQ(r.status, row.status[who]) << r.body.substr(0, 300);
            // Whatever a mailbox may read, no hosting account is in it.
            if (who == MAILBOX) {
                EXPECT_EQ(r.body.find("web100"), std::string::npos) << r.body.substr(0, 300);
            }
        }
        table << "\n";
    }
    if (HasFailure())
        std::cout << table.str();
}

// A mailed reset code sets a new password once; a wrong code is refused and
// counted against the address, and the stored codes are checked with no
// connection held (each check is a password hash).
TEST_P(AppAccess, AResetCodeSetsTheNewPasswordOnceAndAWrongOneIsRefused)
{
    Objects::User user(*conn, 4, "en");
    time_t createdAt = 0;
    const std::string token = user.createResetToken(*conn, Objects::User::newResetToken(), createdAt);
    const std::string code = std::to_string(static_cast<long long>(createdAt)) + "-" + token;
    websessiontest::Browser browser;
    browser.ip = "192.0.2.77";
    auto headers = browser.headers();
    headers.push_back("Content-Type: application/json");
    auto reset = [&](const json& body) { return call("POST", "/app/login/reset", body.dump(), headers); };

    const std::string logged = text("SELECT COUNT(*) FROM IPLOG");
    std::string wrong = code;
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    Reply refused = reset(json{{"code", wrong}, {"password", "N3w!Secret-pw"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("Invalid or expired token"), std::string::npos) << refused.body;
    EXPECT_EQ(text("SELECT COUNT(*) FROM IPLOG"), std::to_string(std::stoul(logged) + 1));

    Reply asked = reset(json{{"code", code}});
    EXPECT_EQ(asked.status, 200) << asked.body;
    Reply done = reset(json{{"code", code}, {"password", "N3w!Secret-pw"}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(Objects::User::checkPassword("N3w!Secret-pw", text("SELECT U_PASSWORD FROM USERS WHERE U_ID=4").c_str()));
    // Spent with the change.
    EXPECT_EQ(text("SELECT COUNT(*) FROM PWRECOVER WHERE PW_USERID=4"), "0");
    EXPECT_EQ(reset(json{{"code", code}, {"password", "Other!Secret-pw"}}).status, 400);
}

QV_SESSION_BACKENDS(AppAccess);

} // namespace

} // namespace appaccess_test
