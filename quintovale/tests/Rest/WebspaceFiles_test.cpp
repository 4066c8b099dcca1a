// The web space's file manager over the REST API on SQLite and MariaDB, with
// the handlers on job-queue workers as in the panel, server 1's agent on a
// live control connection answering as the agent does, and the panel's
// transfer socket for the data of downloads and uploads: what each route
// sends the agent, how its answers reach the client, and what is refused
// before the agent is asked (other customers' web spaces, keys without the
// right, hostile paths, oversized uploads, strangers' answers).

#include "RestFixture.h"

#include "common/TransferHeader.h"
#include "server/Agents/QvcpHttpStorage.h"
#include "server/Agents/TransferConnection.h"
#include "server/Process/QvServerJobQueue.h"
#include "server/Rest/WebspaceFiles.h"
#include "server/Session/WebSession.h"

#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/I18n.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace webspacefiles_test {

namespace {

using namespace resttest;
using qvcptest::WirePacket;

class RestFiles : public RestAgentApi {
protected:
    void SetUp() override
    {
        RestAgentApi::SetUp();
        QvcpTask::init(server->loop);
        QvcpHttpStorage::setTimeout(30);
        RestApi1::Files::setUploadMaxSize(RestApi1::Files::defaultUploadMaxSize);
        // The handlers on workers, as in the panel server: an upload's
        // preflight parks its request before the body is read.
        queue = std::make_unique<QvServerJobQueue>(&server->loop, 2, 2, 2);
        queue->run([] { return std::make_unique<QvServerJobQueueWorker>(); });
        QvServerJobQueue* jq = queue.get();
        router = std::make_unique<HttpRouter>([jq](HttpRequest& r) { jq->push(static_cast<Request*>(&r)); });
        qvcpRouter = std::make_unique<QvcpRouter>(nullptr, nullptr);
        RestApi1::addRoutes(*router, *qvcpRouter, nullptr, nullptr);
        router->post(RestApi1::apiPrefix() + "/test-login", false, HttpRouter::JsonHandler([](HttpRequest& r, json& body) {
                         const json confirm{{"confirm", true}};
                         WebSession s(r, body.value("login", ""), body.value("passwd", ""), &confirm, "", false);
                         r.answer(HttpResponseJson(r, json{{"id", s.sessionString()}, {"cookie", s.cookieString()}},
                                                   Http::OK));
                     }));

        // The panel's data port for the agent's transfer connections.
        TransferConnection::init(server->loop);
        static int serial = 0;
        transferName = std::string(1, '\0') + "qvtest-files-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
        transfers = std::make_unique<ListenSocket>(transferName, 0, "", "");
        transfers->listen(
            server->loop, [this](Socket&& s) { TransferConnection::accept(&server->manager, std::move(s)); }, nullptr);

        // Admin's contract "site" on server 1, with its system user and base
        // path; the web server keeps its documents in "public".
        exec("INSERT INTO WEBSERVERS (WS_ID, WS_SERVERID, WS_NAME, WS_FOUND, WS_MANAGED, WS_HTDOCSPATH) VALUES "
             "(1, 1, 'apache', 1, 1, 'public')");
        site = contract("site", 1, "/var/www/site");
        other = contract("c400web", 5, "/var/www/c400web");
        // C200's contract, with FTP accounts but not the web space's right.
        noRight = contract("c200web", 3, "/var/www/c200web", false);
        for (int customer : {1, 3, 5})
            grant(customer, Rights::HOSTING_WEBSPACE);
        grant(3, Rights::HOSTING_FTP);

        connectAgent();
        // The agent's answers go to the panel's answer handlers.
        agent->conn->setRequestCompleteCb([this](QvcpRequest& r) {
            qvcpRouter->route(r);
            ++routed;
        });
    }
    void TearDown() override
    {
        transfers->close();
        queue->stop();
        {
            // Requests a failed test left parked go with their tasks.
            std::map<uint32_t, std::unique_ptr<QvcpTask>> left;
            std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
            left.swap(QvcpTask::_tasksList);
            QvcpTask::_hadTaskList.clear();
        }
        // The queue's wake-up lives on the server's loop.
        queue.reset();
        RestAgentApi::TearDown();
        QvcpHttpStorage::setTimeout(30);
    }

    std::string contract(const std::string& name, int customer, const std::string& path, bool right = true)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_PATH, HC_WEBSPACE) VALUES (" +
             std::to_string(customer) + ", '" + name + "', 1, '" + path + "', 100)");
        const std::string id = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='" + name + "'");
        exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID) VALUES (" + id + ", 'u" + name +
             "', 0, 1)");
        // The file manager follows the web space's own right (3); a contract
        // without it has FTP accounts (5), which alone open no files.
        for (const char* permission : {"0", right ? "3" : "5"}) {
            exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, "
                 "CP_OBJECTID, CP_NEG) VALUES (" + std::to_string(customer) + ", 2, " + permission + ", 1, " + id +
                 ", 0)");
        }
        return id;
    }

    // Both loops, the panel's and the agent connection's, until pred holds.
    bool pump(const std::function<bool()>& pred, double seconds = 10)
    {
        EventWatcherTimer* a = server->loop.watchTimer(0.002, [](int) {}, true, true);
        EventWatcherTimer* b = agent->loop.watchTimer(0.002, [](int) {}, true, true);
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool ok = pred();
        while (!ok && std::chrono::steady_clock::now() < end) {
            server->loop.run();
            agent->loop.run();
            ok = pred();
        }
        delete a;
        delete b;
        return ok;
    }

    // A request left waiting; its answer comes with answerOf.
    std::unique_ptr<httptest::Client> start(const std::string& key, const std::string& method, const std::string& path,
                                            const std::string& body = "", const std::string& type = "",
                                            std::vector<std::string> headers = {})
    {
        if (!key.empty())
            headers.push_back("Authorization: Bearer " + key);
        auto c = std::make_unique<httptest::Client>(*server);
        const std::string framing = body.empty() && method == "GET" ? "" : httptest::bodyHeaders(body, type);
        EXPECT_TRUE(c->send(httptest::jsonRequest(method, "/quintovale/api/v1" + path, "test", headers, framing, body)));
        return c;
    }
    Reply answerOf(httptest::Client& c, double seconds = 10)
    {
        std::optional<httptest::Response> r;
        pump([&] {
            r = c.next(false, 0);
            return r.has_value() || c.eof;
        }, seconds);
        return httptest::jsonReplyOf(r);
    }
    Reply request(const std::string& key, const std::string& method, const std::string& path,
                  const std::string& body = "", const std::string& type = "")
    {
        auto c = start(key, method, path, body, type);
        return answerOf(*c);
    }

    // The next command the agent received (others skipped); none within
    // ten seconds: cmd empty.
    WirePacket command(const std::string& cmd)
    {
        WirePacket found;
        pump([&] {
            agent->peerDrain();
            WirePacket p;
            while (found.cmd.empty() && qvcptest::takePacket(agent->received, p))
                if (p.cmd == cmd)
                    found = p;
            return !found.cmd.empty();
        });
        return found;
    }
    static json dataOf(const WirePacket& p) { return json::parse(p.data); }

    // The agent's answer to a command, final or one of several.
    void reply(const WirePacket& to, const json& answer, bool final = true)
    {
        agent->peerWrite(qvcptest::packet(to.cmd + ".status", answer.dump(), to.taskId, 0x02, final ? 0x0C : 0x08));
    }

    // An answer whose bytes the test writes itself (what no JSON library
    // would write).
    void replyRaw(const WirePacket& to, const std::string& text)
    {
        agent->peerWrite(qvcptest::packet(to.cmd + ".status", text, to.taskId));
    }

    // A transfer connection of the agent for that task: header, metadata,
    // then data; the descriptor stays open for the caller.
    int openTransfer(const WirePacket& cmd, const json& metadata, const std::string& data = "")
    {
        const json d = dataOf(cmd);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, transferName.data(), transferName.size());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + transferName.size())),
            0);
        std::vector<unsigned char> head = TransferHeader::encode(cmd.taskId, d["random"].get<uint32_t>(), metadata.dump());
        std::string out(head.begin(), head.end());
        out += data;
        EXPECT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
        return fd;
    }

    // A browser's login; the headers of its later requests and the id they
    // name.
    std::vector<std::string> browserLogin(const std::string& login, std::string& id)
    {
        std::vector<std::string> headers{"X-Forwarded-For: 192.0.2.10", "User-Agent: TestBrowser/1.0"};
        Reply in = call("", "POST", "/test-login", json{{"login", login}, {"passwd", "secret"}}, headers);
        EXPECT_EQ(in.status, 200) << in.body;
        id = in.doc.value("id", "");
        headers.push_back("Cookie: id=" + in.doc.value("cookie", ""));
        return headers;
    }

    static bool noTasks()
    {
        std::lock_guard<std::mutex> lock(QvcpTask::_listMtx);
        return QvcpTask::_tasksList.empty();
    }

    std::unique_ptr<QvServerJobQueue> queue;
    int routed = 0;
    std::unique_ptr<ListenSocket> transfers;
    std::string transferName;
    std::string site, other, noRight;
};

// A listing is the agent's answer passed on whole: compact, indented with
// "nice", chunked over several packets; the web-directory view asks for the
// two web directories, each as a base of its own.
TEST_P(RestFiles, ListingIsTheAgentsAnswerPassedOn)
{
    auto client = start(kAdminKey, "GET", "/webspace/site/files" + q({{"path", "/public/a b"}, {"show", "files"}}));
    WirePacket cmd = command("QV.files.get");
    ASSERT_FALSE(cmd.cmd.empty());
    EXPECT_EQ(dataOf(cmd), (json{{"username", "usite"}, {"basePath", "/var/www/site"}, {"path", "/public/a b"},
                                 {"show", "files"}}));
    const json entries = json::array({json{{"name", "."}, {"type", "dir"}, {"mode", "0755"}, {"readOnly", true}},
                                      json{{"name", "\xc3\xa9t\xc3\xa9.txt"}, {"type", "file"}, {"size", 3}}});
    reply(cmd, json{{"success", true}, {"data", entries}});
    Reply listed = answerOf(*client);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.doc, (json{{"success", true}, {"data", entries}}));
    EXPECT_EQ(listed.body.find('\n'), std::string::npos);
    EXPECT_NE(listed.body.find("\xc3\xa9t\xc3\xa9"), std::string::npos) << "non-ASCII left as UTF-8";
    EXPECT_EQ(listed.headers["content-type"].rfind("application/json", 0), 0u);

    // A parked request holds no database connection: while one waits for
    // the agent, others are served (SQLite has the one connection).
    auto waiting = start(kAdminKey, "GET", "/webspace/site/files?path=/waiting");
    WirePacket waitingCmd = command("QV.files.get");
    ASSERT_FALSE(waitingCmd.cmd.empty());
    Reply meanwhile = request(kAdminKey, "GET", "/accounts");
    EXPECT_EQ(meanwhile.status, 200) << meanwhile.body;
    reply(waitingCmd, json{{"success", true}, {"data", json::array()}});
    EXPECT_EQ(answerOf(*waiting).status, 200);

    client = start(kAdminKey, "GET", "/webspace/site/files?path=/&nice=1");
    cmd = command("QV.files.get");
    reply(cmd, json{{"success", true}, {"data", json::array()}});
    Reply nice = answerOf(*client);
    EXPECT_EQ(nice.body, json({{"success", true}, {"data", json::array()}}).dump(2));

    // Several packets of one task make one chunked body.
    client = start(kAdminKey, "GET", "/webspace/site/files?path=/big");
    cmd = command("QV.files.get");
    reply(cmd, json{{"success", true}, {"data", "[{\"name\":\"a\"},"}}, false);
    reply(cmd, json{{"success", true}, {"data", "{\"name\":\"b\"}]"}});
    Reply chunked = answerOf(*client);
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
    EXPECT_EQ(chunked.body, "[{\"name\":\"a\"},{\"name\":\"b\"}]");

    // The agent's failure with its status; an answer that is not one.
    client = start(kAdminKey, "GET", "/webspace/site/files?path=/gone");
    cmd = command("QV.files.get");
    reply(cmd, json{{"success", false}, {"httpStatus", 404}, {"detail", "File or directory not found"}});
    Reply missing = answerOf(*client);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.detail(), "File or directory not found");
    // The agent's generic error names no status, and a refusal may carry
    // no text: the status defaults to 500, the text to none.
    client = start(kAdminKey, "GET", "/webspace/site/files?path=/gone");
    cmd = command("QV.files.get");
    reply(cmd, json{{"success", false}, {"httpStatus", 403}});
    EXPECT_EQ(answerOf(*client).status, 403);
    client = start(kAdminKey, "GET", "/webspace/site/files?path=/gone");
    cmd = command("QV.files.get");
    reply(cmd, json{{"success", false}, {"detail", "No such user"}});
    Reply generic = answerOf(*client);
    EXPECT_EQ(generic.status, 500);
    EXPECT_EQ(generic.detail(), "No such user");
    client = start(kAdminKey, "GET", "/webspace/site/files?path=/x");
    cmd = command("QV.files.get");
    reply(cmd, json{{"success", "yes"}});
    Reply unreadable = answerOf(*client);
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.detail(), "Error while parsing JSON response - see log for details.");
    client = start(kAdminKey, "GET", "/webspace/site/files?path=/x");
    cmd = command("QV.files.get");
    replyRaw(cmd, "{\"success\":true,\"data\":[\"\xff\xfe\"]}");
    // Not JSON (invalid UTF-8): refused where the packet is read, and the
    // request ends with that error rather than waiting.
    EXPECT_EQ(answerOf(*client).status, 400) << "invalid UTF-8 in the listing";

    struct View {
        const char* what;
        std::string path;
        int status;
        json sent; // basePath, path, only (null: absent)
    } views[] = {
        {"the root: the two directories", "/", 200, {"/var/www/site", "/", json::array({"public", "app"})}},
        {"the document root itself", "/public", 200, {"/var/www/site/public", "/", nullptr}},
        {"below the document root", "/public/a/b", 200, {"/var/www/site/public", "/a/b", nullptr}},
        {"the prefix compares characters only", "/publicity", 200, {"/var/www/site/public", "ity", nullptr}},
        {"the application directory", "/app/x", 200, {"/var/www/site/app", "/x", nullptr}},
        {"elsewhere", "/private", 404, nullptr},
    };
    for (const auto& v : views) {
        client = start(kAdminKey, "GET", "/webspace/site/files" + q({{"path", v.path}, {"show", "httpdirs"}}));
        if (v.status != 200) {
            Reply r = answerOf(*client);
            EXPECT_EQ(r.status, v.status) << v.what;
            EXPECT_EQ(r.detail(), "Object not found or not authorised for it") << v.what;
            continue;
        }
        cmd = command("QV.files.get");
        ASSERT_FALSE(cmd.cmd.empty()) << v.what;
        const json d = dataOf(cmd);
        EXPECT_EQ(d["basePath"], v.sent[0]) << v.what;
        EXPECT_EQ(d["path"], v.sent[1]) << v.what;
        EXPECT_EQ(d["show"], "directories") << v.what;
        EXPECT_EQ(d.contains("only") ? d["only"] : json(nullptr), v.sent[2]) << v.what;
        reply(cmd, json{{"success", true}, {"data", json::array()}});
        EXPECT_EQ(answerOf(*client).status, 200) << v.what;
    }
}

// Every refusal comes before the agent is asked: other customers' web
// spaces, contracts without the file right, keys without the write bit,
// missing or hostile parameters, contracts without web space or server.
TEST_P(RestFiles, RefusalsComeBeforeTheAgentIsAsked)
{
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_SERVERID, HC_WEBSPACE) VALUES (1, 'nouser', 1, 0)");
    const std::string noUser = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='nouser'");
    for (const char* permission : {"0", "3"})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
             "CP_NEG) VALUES (1, 2, " + std::string(permission) + ", 1, " + noUser + ", 0)");
    exec("INSERT INTO HOSTINGCONTRACTS (HC_CUSTOMERID, HC_NAME, HC_PATH, HC_WEBSPACE) VALUES (1, 'noserver', "
         "'/var/www/noserver', 100)");
    const std::string noServer = text("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME='noserver'");
    exec("INSERT INTO ACCOUNTS (AC_CONTRACTID, AC_LOGIN, AC_TYPE, AC_SERVERID) VALUES (" + noServer +
         ", 'unoserver', 0, 1)");
    for (const char* permission : {"0", "3"})
        exec("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID, "
             "CP_NEG) VALUES (1, 2, " + std::string(permission) + ", 1, " + noServer + ", 0)");
    const std::string nul = std::string("a") + '\0' + "b";
    const std::string longPath(RestApi1::Files::maxPathLength + 1, 'x');
    struct Case {
        const char* what;
        std::string key, method, path, body;
        int status;
        std::string detail; // empty: not compared
    } cases[] = {
        {"another customer's web space", kC400Key, "GET", "/webspace/site/files?path=/", "", 404, ""},
        {"another customer's download", kC400Key, "GET", "/webspace/site/files/download?path=/x", "", 404, ""},
        {"another customer's removal", kC400Key, "DELETE", "/webspace/site/files/rm?path=/public", "", 404, ""},
        {"another customer's upload", kC400Key, "POST", "/webspace/site/files/upload?path=x", "abc", 404, ""},
        {"another customer's log files", kC400Key, "GET", "/webspace/site/log/files", "", 404, ""},
        {"a contract with FTP accounts but not the web space's right", kC200Key, "GET", "/webspace/c200web/files?path=/", "", 404,
         "Object not found or not authorised for it"},
        {"no key", "", "GET", "/webspace/site/files?path=/", "", 401, ""},
        {"a read-only key: mkdir", kReadOnlyKey, "POST", "/webspace/site/files/mkdir?path=d", "", 401, ""},
        {"a read-only key: rm", kReadOnlyKey, "DELETE", "/webspace/site/files/rm?path=d", "", 401, ""},
        {"a read-only key: mv", kReadOnlyKey, "PATCH", "/webspace/site/files/mv?from=a&to=b", "", 401, ""},
        {"a read-only key: cp", kReadOnlyKey, "PATCH", "/webspace/site/files/cp?from=a&to=b", "", 401, ""},
        {"a read-only key: perms", kReadOnlyKey, "PATCH", "/webspace/site/files/perms?path=a", "{\"mode\":\"0644\"}",
         401, ""},
        {"a read-only key: upload", kReadOnlyKey, "POST", "/webspace/site/files/upload?path=a", "abc", 401, ""},
        {"a read-only key: upload status", kReadOnlyKey, "GET", "/webspace/site/files/upload/status", "", 401, ""},
        {"no key: log stream", "", "GET", "/webspace/site/log/stream?path=a.log&offset=0", "", 401, ""},
        // The caller comes first: without a key, nothing else is looked at.
        {"no key: mkdir without path", "", "POST", "/webspace/site/files/mkdir", "", 401, ""},
        {"no key: mv without either", "", "PATCH", "/webspace/site/files/mv", "", 401, ""},
        {"no key: cp with a NUL", "", "PATCH", "/webspace/site/files/cp" + q({{"from", nul}, {"to", "b"}}), "", 401,
         ""},
        {"no key: rm without path", "", "DELETE", "/webspace/site/files/rm", "", 401, ""},
        {"a read-only key: mkdir without path", kReadOnlyKey, "POST", "/webspace/site/files/mkdir", "", 401, ""},
        {"an account name outside its pattern", kAdminKey, "GET", "/webspace/a%20b/files?path=/", "", 404, ""},
        {"no path", kAdminKey, "GET", "/webspace/site/files", "", 400, "Missing parameter 'path'"},
        {"a path with NUL", kAdminKey, "GET", "/webspace/site/files" + q({{"path", nul}}), "", 400,
         "Invalid value for 'path'"},
        {"a path too long (a form body)", kAdminKey, "POST", "/webspace/site/files/mkdir", "path=" + longPath, 400,
         "Invalid value for 'path'"},
        {"a move target with NUL", kAdminKey, "PATCH", "/webspace/site/files/mv" + q({{"from", "a"}, {"to", nul}}),
         "", 400, "Invalid value for 'to'"},
        {"an upload path with NUL", kAdminKey, "POST", "/webspace/site/files/upload" + q({{"path", nul}}), "abc", 400,
         "Invalid value for 'path'"},
        {"show is no view", kAdminKey, "GET", "/webspace/site/files?path=/&show=all", "", 400,
         "Invalid value for 'show'"},
        {"show on a download", kAdminKey, "GET", "/webspace/site/files/download?path=/x&show=all", "", 400,
         "Invalid value for 'show'"},
        {"mv without either", kAdminKey, "PATCH", "/webspace/site/files/mv", "", 400, "Missing parameter 'from'"},
        {"cp without to", kAdminKey, "PATCH", "/webspace/site/files/cp?from=a", "", 400, "Missing parameter 'to'"},
        {"mkdir without path", kAdminKey, "POST", "/webspace/site/files/mkdir", "", 400, "Missing parameter 'path'"},
        {"perms without a body", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "", 400,
         "Missing permission payload json"},
        {"perms with an array", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "[]", 400,
         "Malformed permission payload json"},
        {"perms without mode", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "{\"owner\":1}", 400,
         "Malformed permission payload json"},
        {"perms with letters", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "{\"mode\":\"rwx\"}", 400,
         "Malformed permission payload json"},
        {"perms with a number", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "{\"mode\":755}", 400,
         "Malformed permission payload json"},
        {"perms with five digits", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "{\"mode\":\"07777\"}",
         400, "Malformed permission payload json"},
        {"perms with a sign", kAdminKey, "PATCH", "/webspace/site/files/perms?path=a", "{\"mode\":\"-1\"}", 400,
         "Malformed permission payload json"},
        {"a stream without path", kAdminKey, "GET", "/webspace/site/log/stream?offset=1", "", 400,
         "Missing parameter 'path'"},
        {"a stream without offset", kAdminKey, "GET", "/webspace/site/log/stream?path=logs/a.log", "", 400,
         "Missing parameter 'offset'"},
        {"an offset without digits", kAdminKey, "GET", "/webspace/site/log/stream?path=logs/a.log&offset=abc", "",
         400, "Invalid value for 'offset'"},
        {"an offset past 63 bits", kAdminKey, "GET",
         "/webspace/site/log/stream?path=logs/a.log&offset=9223372036854775808", "", 400, "Invalid value for 'offset'"},
        {"an upload key of 26 characters", kAdminKey, "POST",
         "/webspace/site/files/upload?path=a&key=" + std::string(26, 'k'), "abc", 400, "Invalid value for 'key'"},
        {"an upload without path", kAdminKey, "POST", "/webspace/site/files/upload", "abc", 400,
         "Missing parameter 'path'"},
        {"a contract without system user", kAdminKey, "GET", "/webspace/nouser/files?path=/", "", 500,
         "No username configured for this account"},
        {"a contract without web server", kAdminKey, "POST", "/webspace/noserver/files/mkdir?path=d", "", 404,
         "No web server configured for this account"},
        {"no such contract", kAdminKey, "GET", "/webspace/nosuch/files?path=/", "", 404, ""},
    };
    for (const auto& c : cases) {
        const std::string type = c.body.empty()          ? ""
                                 : c.body[0] == '{' || c.body[0] == '[' ? "application/json"
                                 : c.body.rfind("path=", 0) == 0        ? "application/x-www-form-urlencoded"
                                                                        : "application/octet-stream";
        Reply r = request(c.key, c.method, c.path, c.body, type);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(r.detail(), c.detail) << c.what;
        }
    }
    // Nothing reached the agent: the first command it sees is the next one.
    auto marker = start(kAdminKey, "POST", "/webspace/site/files/mkdir?path=marker");
    WirePacket first;
    ASSERT_TRUE(pump([&] {
        agent->peerDrain();
        return qvcptest::takePacket(agent->received, first);
    }));
    EXPECT_EQ(first.cmd, "QV.files.mkdir");
    EXPECT_EQ(dataOf(first)["path"], "marker");
    reply(first, json{{"success", true}});
    EXPECT_EQ(answerOf(*marker).status, 204);
    EXPECT_TRUE(pump(noTasks));

    // With the agent away: 503 with the reason the file manager shows while
    // it waits for the agent (a bare 503 read "currently unavailable"), in
    // the caller's language, and no task is left to time out.
    Objects::Server::disconnect(agent->conn);
    testsupport::TempDir catalogues("qvfiles");
    ASSERT_EQ(testsupport::run({"/bin/mkdir", "-p", catalogues.path() + "/de/LC_MESSAGES"}).status, 0);
    ASSERT_EQ(testsupport::run({"/usr/bin/msgfmt", "-o", catalogues.path() + "/de/LC_MESSAGES/quintovale.mo",
                                QV_TEST_SOURCE_DIR "/../po/de.po"})
                  .status,
              0);
    I18n::bindTextDomain("quintovale", catalogues.path());
    I18n::addLanguage("de");
    const struct {
        const char* method;
        std::string path;
    } away[] = {
        {"GET", "/webspace/site/files?path=/"},
        {"GET", "/webspace/site/files/download?path=/a.txt"},
        {"GET", "/webspace/site/log/files"},
        {"POST", "/webspace/site/files/mkdir?path=new"},
        {"PATCH", "/webspace/site/files/mv?from=a&to=b"},
    };
    for (const char* language : {"en", "de"}) {
        exec(std::string("UPDATE USERS SET U_LANGUAGE='") + language + "' WHERE U_ID=1");
        for (const auto& a : away) {
            Reply r = request(kAdminKey, a.method, a.path);
            EXPECT_EQ(r.status, 503) << a.path << " " << r.body;
            EXPECT_EQ(r.detail(), language == std::string("de") ? "Server nicht verbunden" : "Server not connected")
                << language << " " << a.path << " " << r.body;
            EXPECT_TRUE(noTasks()) << a.path;
        }
    }
}

// The file operations send their parameters unchanged with the contract's
// user and base path, and answer with the agent's verdict: 204, or its
// status and detail (500 when it names none, or one that is no error).
TEST_P(RestFiles, FileOperationsCarryTheAgentsVerdict)
{
    struct Op {
        const char* what;
        std::string method, path, body;
        std::string cmd;
        json sent; // besides username and basePath
    } ops[] = {
        {"mkdir", "POST", "/webspace/site/files/mkdir?path=../up", "", "QV.files.mkdir", {{"path", "../up"}}},
        {"rm, recursive", "DELETE", "/webspace/site/files/rm?path=old&recursive=true", "", "QV.files.rm",
         {{"path", "old"}, {"recursive", true}}},
        {"rm, recursive=1 is not", "DELETE", "/webspace/site/files/rm?path=old&recursive=1", "", "QV.files.rm",
         {{"path", "old"}}},
        {"mv", "PATCH", "/webspace/site/files/mv?from=a&to=b%2Fc", "", "QV.files.mv", {{"from", "a"}, {"to", "b/c"}}},
        {"cp, recursive", "PATCH", "/webspace/site/files/cp?from=a&to=b&recursive=true", "", "QV.files.cp",
         {{"from", "a"}, {"to", "b"}, {"recursive", true}}},
        {"perms", "PATCH", "/webspace/site/files/perms?path=x", "{\"mode\":\"0750\",\"x\":1}", "QV.files.perm.change",
         {{"path", "x"}, {"change", {{"mode", "0750"}, {"x", 1}}}}},
        {"log files", "GET", "/webspace/site/log/files", "", "QV.logfiles.list", json::object()},
    };
    for (const auto& op : ops) {
        auto client = start(kAdminKey, op.method, op.path, op.body, op.body.empty() ? "" : "application/json");
        WirePacket cmd = command(op.cmd);
        ASSERT_FALSE(cmd.cmd.empty()) << op.what;
        json expected = op.sent;
        expected["username"] = "usite";
        expected["basePath"] = "/var/www/site";
        EXPECT_EQ(dataOf(cmd), expected) << op.what;
        if (op.cmd == "QV.logfiles.list") {
            reply(cmd, json{{"success", true}, {"data", json::array({"access.log", "old/error.log"})}});
            Reply r = answerOf(*client);
            EXPECT_EQ(r.status, 200) << op.what;
            EXPECT_EQ(r.doc, (json{{"success", true}, {"data", {"access.log", "old/error.log"}}})) << op.what;
        } else {
            reply(cmd, json{{"success", true}});
            Reply r = answerOf(*client);
            EXPECT_EQ(r.status, 204) << op.what << ": " << r.body;
            EXPECT_TRUE(r.body.empty()) << op.what;
        }
    }

    struct Failure {
        const char* what;
        json answer;
        int status;
        std::string detail;
    } failures[] = {
        {"the agent's status and detail", {{"success", false}, {"httpStatus", 409}, {"detail", "Destination exists"}},
         409, "Destination exists"},
        {"no status", {{"success", false}, {"detail", "Failed"}}, 500, "Failed"},
        {"a success status for a failure", {{"success", false}, {"httpStatus", 200}, {"detail", "odd"}}, 500, "odd"},
        {"a status this server cannot write", {{"success", false}, {"httpStatus", 999}}, 500, ""},
        {"a status of the wrong type", {{"success", false}, {"httpStatus", "409"}, {"detail", 7}}, 500, ""},
        {"no object at all", json::array(), 500, ""},
    };
    for (const auto& f : failures) {
        auto client = start(kAdminKey, "PATCH", "/webspace/site/files/mv?from=a&to=b");
        WirePacket cmd = command("QV.files.mv");
        reply(cmd, f.answer);
        Reply r = answerOf(*client);
        EXPECT_EQ(r.status, f.status) << f.what << ": " << r.body;
        if (!f.detail.empty()) {
            EXPECT_EQ(r.detail(), f.detail) << f.what;
        }
    }
    // A log file list that is not one ends the request at once.
    auto client = start(kAdminKey, "GET", "/webspace/site/log/files");
    reply(command("QV.logfiles.list"), json{{"success", true}});
    EXPECT_EQ(answerOf(*client).status, 500);
    client = start(kAdminKey, "GET", "/webspace/site/log/files");
    reply(command("QV.logfiles.list"), json{{"success", true}, {"data", json::array()}});
    EXPECT_EQ(answerOf(*client).doc, (json{{"success", true}, {"data", json::array()}}));
}

// A download's bytes come over its transfer connection with the file's name;
// the agent's answers for it only report failures, and one carrying another
// random, or coming from another server, changes nothing: the request then
// ends by its time-out.
TEST_P(RestFiles, DownloadsRideTheTransferConnection)
{
    struct Name {
        std::string path;
        std::string disposition; // empty: no header
    } names[] = {
        {"dir/sub/report.pdf", "attachment; filename=\"report.pdf\""},
        {"a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
        {"evil\r\nSet-Cookie: x=1", "attachment; filename=\"evil__Set-Cookie: x=1\""},
        {"dir/", ""},
    };
    for (const auto& n : names) {
        auto client = start(kAdminKey, "GET", "/webspace/site/files/download" + q({{"path", n.path}}));
        WirePacket cmd = command("QV.files.download");
        ASSERT_FALSE(cmd.cmd.empty()) << n.path;
        const json d = dataOf(cmd);
        EXPECT_EQ(d["path"], n.path);
        EXPECT_TRUE(d["random"].is_number_unsigned());
        const std::string content = "file content of " + n.path;
        int fd = openTransfer(cmd, json{{"size", content.size()}, {"name", ""}}, content);
        Reply r = answerOf(*client);
        ::close(fd);
        EXPECT_EQ(r.status, 200) << n.path;
        EXPECT_EQ(r.body, content) << n.path;
        EXPECT_EQ(r.headers["content-type"], "application/octet-stream") << n.path;
        EXPECT_EQ(r.headers.count("set-cookie"), 0u) << n.path;
        if (n.disposition.empty()) {
            EXPECT_EQ(r.headers.count("content-disposition"), 0u) << n.path;
        } else {
            EXPECT_EQ(r.headers["content-disposition"], n.disposition) << n.path;
        }
    }

    // A log file from an offset: the stream command with the offset read
    // up to its first non-digit.
    auto client = start(kAdminKey, "GET", "/webspace/site/log/stream?path=logs/access.log&offset=12abc");
    WirePacket cmd = command("QV.files.stream");
    ASSERT_FALSE(cmd.cmd.empty());
    EXPECT_EQ(dataOf(cmd)["offset"], 12);
    EXPECT_EQ(dataOf(cmd)["path"], "logs/access.log");
    reply(cmd, json{{"success", false}, {"httpStatus", 403}, {"detail", "Access denied to /etc/secret"},
                    {"random", dataOf(cmd)["random"]}});
    Reply denied = answerOf(*client);
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body.find("/etc/secret"), std::string::npos) << "the agent's detail stays in the log";

    QvcpHttpStorage::setTimeout(1);
    client = start(kAdminKey, "GET", "/webspace/site/files/download?path=x");
    cmd = command("QV.files.download");
    const uint32_t random = dataOf(cmd)["random"].get<uint32_t>();
    // Another server's agent names the task: the same connection, now
    // that server's.
    exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID, SRV_HOSTNAME) VALUES (2, 'web2', 'web2.example.net')");
    Objects::Server::disconnect(agent->conn);
    Objects::Server::get(*conn, 2, "en")->connected(*conn, agent->conn, json::object());
    const int before = routed;
    reply(cmd, json{{"success", false}, {"httpStatus", 404}, {"random", random}});
    ASSERT_TRUE(pump([&] { return routed == before + 1; }));
    Objects::Server::disconnect(agent->conn);
    Objects::Server::get(*conn, 1, "en")->connected(*conn, agent->conn, json::object());
    // The right server, the wrong random; and a success, which no download
    // answers with.
    reply(cmd, json{{"success", false}, {"httpStatus", 404}, {"random", random + 1}});
    reply(cmd, json{{"success", true}, {"random", random}});
    Reply late = answerOf(*client, 10);
    EXPECT_EQ(late.status, 408) << late.body;
    EXPECT_EQ(late.detail(), "Backend request timed out");
    // A listing whose agent stops after its first packet ends by the
    // time-out, cut short: the connection closes without the last chunk.
    auto stalled = start(kAdminKey, "GET", "/webspace/site/files?path=/stalled");
    WirePacket part = command("QV.files.get");
    reply(part, json{{"success", true}, {"data", "[{\"name\":\"a\"},"}}, false);
    ASSERT_TRUE(pump([&] { return stalled->eof || (stalled->pump(), stalled->eof); }, 10));
    EXPECT_NE(stalled->received.find("200 OK"), std::string::npos) << stalled->received;
    EXPECT_NE(stalled->received.find("[{\"name\":\"a\"},"), std::string::npos) << stalled->received;
    EXPECT_EQ(stalled->received.find("\r\n0\r\n\r\n"), std::string::npos) << "no last chunk";
    EXPECT_EQ(stalled->received.find("408"), std::string::npos) << "no error page inside the body";
    EXPECT_TRUE(pump(noTasks));

    // The agent's answer after the time-out finds nothing.
    reply(cmd, json{{"success", false}, {"httpStatus", 404}, {"random", random}});
    EXPECT_TRUE(pump(noTasks));
}

// An upload is parked before its body is read; the agent gets its size, its
// temporary directory and the random, takes the body over its transfer
// connection, and its answer ends the request. A browser's session lists
// its running uploads and refuses a second one to the same path; sizes past
// the bound are refused before anything is sent.
TEST_P(RestFiles, UploadsAreFedToTheAgent)
{
    std::string id;
    std::vector<std::string> browser = browserLogin("admin", id);
    auto status = [&] {
        auto c = start("", "GET", "/webspace/site/files/upload/status?id=" + id, "", "", browser);
        return answerOf(*c);
    };
    EXPECT_EQ(status().doc, (json{{"success", true}, {"data", json::array()}}));

    const std::string body(200000, 'u');
    auto client = start("", "POST", "/webspace/site/files/upload?key=mine&id=" + id + "&path=" +
                                         StringUtil::urlEncode("a/b c.txt"),
                        body, "application/octet-stream", browser);
    WirePacket cmd = command("QV.files.upload");
    ASSERT_FALSE(cmd.cmd.empty());
    const json d = dataOf(cmd);
    EXPECT_EQ(d["path"], "a/b c.txt");
    EXPECT_EQ(d["tmpPath"], "/var/www/site/tmp");
    EXPECT_EQ(d["size"], 200000);
    EXPECT_EQ(d["username"], "usite");
    // Registered, the agent not yet there: not listed.
    EXPECT_EQ(status().doc["data"], json::array());
    // A second upload to the same path in this session.
    auto second = start("", "POST", "/webspace/site/files/upload?id=" + id + "&path=" +
                                         StringUtil::urlEncode("a/b c.txt"),
                        "xyz", "application/octet-stream", browser);
    Reply conflict = answerOf(*second);
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.detail(), "upload to given path already exists");
    // The same path with an API key is another session's.
    auto apiUpload = start(kAdminKey, "POST", "/webspace/site/files/upload?path=" + StringUtil::urlEncode("a/b c.txt"),
                           "", "application/octet-stream");
    WirePacket empty = command("QV.files.upload");
    ASSERT_FALSE(empty.cmd.empty());
    EXPECT_EQ(dataOf(empty)["size"], 0);
    reply(empty, json{{"success", true}, {"random", dataOf(empty)["random"]}, {"httpStatus", 200}});
    EXPECT_EQ(answerOf(*apiUpload).status, 204);

    // The agent takes the body.
    int fd = openTransfer(cmd, json::object());
    std::string got;
    ASSERT_TRUE(pump([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got.size() >= body.size();
    }));
    EXPECT_TRUE(got == body);
    Reply listed = status();
    ASSERT_EQ(listed.doc["data"].size(), 1u) << listed.body;
    EXPECT_EQ(listed.doc["data"][0]["name"], "a/b c.txt");
    EXPECT_EQ(listed.doc["data"][0]["key"], "mine");
    EXPECT_EQ(listed.doc["data"][0]["copiedBytes"], 200000);
    EXPECT_EQ(listed.doc["data"][0]["status"], "finished");
    // An answer with a foreign random is nobody's; the agent's own ends it.
    reply(cmd, json{{"success", false}, {"httpStatus", 500}, {"random", d["random"].get<uint32_t>() + 1}});
    ::close(fd);
    reply(cmd, json{{"success", true}, {"random", d["random"]}, {"httpStatus", 200}});
    Reply done = answerOf(*client);
    EXPECT_EQ(done.status, 204) << done.body;
    EXPECT_TRUE(pump([&] { return status().doc["data"].empty(); }));
    // Ended, it no longer stands in the way of the same path.
    auto again = start("", "POST", "/webspace/site/files/upload?id=" + id + "&path=" +
                                        StringUtil::urlEncode("a/b c.txt"),
                       "", "application/octet-stream", browser);
    WirePacket againCmd = command("QV.files.upload");
    ASSERT_FALSE(againCmd.cmd.empty());
    reply(againCmd, json{{"success", true}, {"random", dataOf(againCmd)["random"]}, {"httpStatus", 200}});
    EXPECT_EQ(answerOf(*again).status, 204);

    // Past the bound: refused before any command, as is a read-only key.
    RestApi1::Files::setUploadMaxSize(1000);
    auto big = start(kAdminKey, "POST", "/webspace/site/files/upload?path=big", std::string(1001, 'b'),
                     "application/octet-stream");
    Reply refused = answerOf(*big);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(), "Upload larger than 1000 bytes");
    // A failed upload answers with the agent's status.
    auto failing = start(kAdminKey, "POST", "/webspace/site/files/upload?path=f", "12345", "application/octet-stream");
    WirePacket f = command("QV.files.upload");
    ASSERT_FALSE(f.cmd.empty());
    EXPECT_EQ(dataOf(f)["path"], "f") << "the first command after the refusal";
    reply(f, json{{"success", false}, {"httpStatus", 400}, {"detail", "Given path escapes base path"},
                  {"random", dataOf(f)["random"]}});
    Reply escaped = answerOf(*failing);
    EXPECT_EQ(escaped.status, 400);
    EXPECT_EQ(escaped.detail(), "Given path escapes base path");
}

} // namespace

QV_ON_BOTH_BACKENDS(RestFiles);

} // namespace webspacefiles_test
