// The installation state machine: the pass that sends what each state
// waits for, and the agent's answers and the database's creation that move
// it on.

#include "server/Objects/Web/WebAppInstallation.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebApp.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Objects {

namespace appsteps {

using nlohmann::json;

// What an agent's text may put into a log line or a column of 200.
std::string bounded(const std::string& text, size_t limit)
{
    std::string cut = text.substr(0, limit);
    // Not in the middle of a UTF-8 sequence.
    while (cut.size() < text.size() && !cut.empty() && (static_cast<unsigned char>(text[cut.size()]) & 0xC0) == 0x80)
        cut.pop_back();
    return cut;
}

std::string logged(const std::string& text)
{
    return StringUtil::hexEscapeNonPrintable(bounded(text, 500));
}

struct Pending {
    uint64_t id = 0, appId = 0, contractId = 0, serverId = 0, dbId = 0;
    int32_t status = 0;
    bool hasDb = false;
    std::string language, name;
};

// Moves the row from one state to the next; false when another step was
// there first (then the request of this step is not sent twice).
bool moveState(DB::Connection& conn, uint64_t id, int32_t from, int32_t to)
{
    auto s = conn.prepare("UPDATE APPS SET APP_STATUS=:1 WHERE APP_ID=:2 AND APP_STATUS=:3");
    s->bindInt32(&to);
    s->bindUInt64(&id);
    s->bindInt32(&from);
    s->execute();
    return s->affectedRows() == 1;
}

// A failed step; from < -3 means "whatever state the row is in".
void failStep(DB::Connection& conn, uint64_t id, int32_t from, const std::string& detail)
{
    const std::string stored = bounded(detail, 200);
    const std::string sql = std::string("UPDATE APPS SET APP_STATUS=-1, APP_STATUSMSG=:1 WHERE APP_ID=:2") +
                            (from >= -3 ? " AND APP_STATUS=:3" : "");
    auto s = conn.prepare(sql.c_str());
    s->bindString(stored.c_str());
    s->bindUInt64(&id);
    if (from >= -3)
        s->bindInt32(&from);
    s->execute();
}

void send(Server& server, const char* cmd, const json& data)
{
    AgentOutbox::send(server, QvcpPacket(cmd, data, 1));
}

// The state the request stands for is written before it is sent, so that
// an answer faster than this thread finds it; when the agent is away the
// state goes back, so that the request is sent when it reports in instead
// of being waited for in vain.
void advanceAndSend(DB::Connection& conn, uint64_t id, int32_t from, int32_t to, Server& server, const char* cmd,
                    const json& data)
{
    AgentOutbox::require(server, "en");
    if (!moveState(conn, id, from, to))
        return;
    try {
        send(server, cmd, data);
    } catch (...) {
        moveState(conn, id, to, from);
        throw;
    }
}

void sendDownload(DB::Connection& conn, const Pending& p)
{
    const WebApp app(conn, static_cast<unsigned long>(p.appId), "en");
    const json data{{"repo", WebApp::repoDirectory(app.getSourceUrl())},
                    {"name", app.getInstallerName()},
                    {"sha1", app.getInstallerSha1()},
                    {"lang", p.language},
                    {"appid", p.id}};
    advanceAndSend(conn, p.id, WebAppInstallation::NONE, WebAppInstallation::DOWNLOADING,
                   *Server::get(conn, static_cast<unsigned long>(p.serverId), "en"), "wai.download.request", data);
}

void sendInstall(DB::Connection& conn, const Pending& p)
{
    const WebAppInstallation inst(conn, static_cast<unsigned long>(p.id), "en");
    const WebApp app(conn, static_cast<unsigned long>(p.appId), "en");
    const Account account(conn, static_cast<unsigned long>(p.contractId), "en", false);
    json vars = json::object();
    for (const auto& [k, v] : inst.getVars())
        vars[k] = v;
    if (!app.getPhpMin().empty())
        vars["QV_PHP"] = "/usr/bin/php";
    vars["QV_DOMAIN"] = inst.getDomain();
    json data{{"lang", p.language},
              {"appname", inst.getName()},
              {"appid", p.id},
              {"repo", WebApp::repoDirectory(app.getSourceUrl())},
              {"name", app.getInstallerName()},
              {"user", account.getSystemUserLogin()},
              {"home", account.getPath()},
              {"vars", std::move(vars)}};
    if (const Database* db = inst.getDb()) {
        data["dbhost"] = db->getHostname(conn);
        data["dbname"] = db->getName();
        data["dblogin"] = db->getLogin();
        data["dbpasswd"] = db->ssoPassword().empty() ? std::string() : Crypt::decrypt(db->ssoPassword());
    }
    auto server = account.getWebServer(conn);
    advanceAndSend(conn, p.id, WebAppInstallation::CREATING_DATABASE, WebAppInstallation::INSTALLING, *server,
                   "wai.install.request", data);
}

// Past the download: the database that save stored is created by its own
// sending after the COMMIT, so it may be there already, or have failed;
// otherwise its creation's message moves the installation on.
void afterDownload(DB::Connection& conn, const Pending& p)
{
    if (!moveState(conn, p.id, WebAppInstallation::DOWNLOADING, WebAppInstallation::CREATING_DATABASE))
        return;
    if (!p.hasDb)
        return;
    int32_t dbStatus = 0;
    std::string msg;
    {
        auto s = conn.prepare("SELECT DB_STATUS, DB_STATUSMSG FROM DBS WHERE DB_ID=:1");
        uint64_t id = p.dbId;
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            dbStatus = row->int32("DB_STATUS");
            msg = row->isNull("DB_STATUSMSG") ? "" : row->string("DB_STATUSMSG");
        }
    }
    if (dbStatus == Database::kStatusOk)
        sendInstall(conn, p);
    else if (dbStatus == Database::kStatusError)
        failStep(conn, p.id, WebAppInstallation::CREATING_DATABASE, msg);
}

void sendUninstall(DB::Connection& conn, const Pending& p)
{
    const WebApp app(conn, static_cast<unsigned long>(p.appId), "en");
    const Account account(conn, static_cast<unsigned long>(p.contractId), "en", false);
    const json data{{"name", app.getInstallerName()},
                    {"sha1", app.getInstallerSha1()},
                    {"repo", WebApp::repoDirectory(app.getSourceUrl())},
                    {"lang", p.language},
                    {"user", account.getSystemUserLogin()},
                    {"home", account.getPath()},
                    {"appname", p.name},
                    {"appid", p.id}};
    send(*Server::get(conn, static_cast<unsigned long>(p.serverId), "en"), "wai.uninstall.request", data);
}

void removeRow(DB::Connection& conn, const Pending& p)
{
    if (p.hasDb) {
        // Its own sending of the deletion runs after the removal's COMMIT.
        Database db(conn, p.dbId, "en");
        db.remove(conn, nullptr);
    }
    uint64_t id = p.id;
    {
        auto s = conn.prepare("DELETE FROM APPS WHERE APP_ID=:1 AND APP_STATUS=-3");
        s->bindUInt64(&id);
        s->execute();
    }
    auto s = conn.prepare("UPDATE SUBDOMAINS SET SD_WEBAPPID=NULL, SD_WEBCONFIG=0 WHERE SD_WEBCONFIG=5 AND "
                          "SD_WEBAPPID=:1");
    s->bindUInt64(&id);
    s->execute();
}

// An answer of the agent that names its installation but cannot be read
// otherwise: the step it answers ends in the error state with this text,
// rather than waiting for good for an answer that already came.
class MalformedAnswer : public std::runtime_error {
public:
    explicit MalformedAnswer(const std::string& why)
        : std::runtime_error("Malformed answer from the agent: " + why)
    {
    }
};

struct Answer {
    const json* data = nullptr;
    uint64_t appId = 0;
    uint64_t serverId = 0, contractId = 0;
    // The answer's "status"; throws MalformedAnswer when it is no boolean.
    bool ok() const
    {
        auto it = data->find("status");
        if (it == data->end() || !it->is_boolean())
            throw MalformedAnswer("'status' is not true or false");
        return it->get<bool>();
    }
};

// The installation the answer names, and whether it belongs to a contract
// of the server whose agent sent it. Any other agent could name any id; an
// answer without a readable id names nothing and is only logged.
bool readAnswer(DB::Connection& conn, const QvcpRequest& request, const json& data, Answer& a)
{
    a.data = &data;
    const std::optional<uint64_t> id =
        data.is_object() && data.contains("appid") ? JsonInput::unsignedWithin(data["appid"], UINT64_MAX) : std::nullopt;
    if (!id) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s without an application id: ignored", logged(request.getCmd()).c_str());
        return false;
    }
    a.appId = *id;
    Server::Ptr sender = Server::get(request);
    auto s = conn.prepare("SELECT HC_ID, HC_SERVERID FROM APPS, HOSTINGCONTRACTS WHERE APP_CONTRACTID=HC_ID AND "
                          "APP_ID=:1");
    s->bindUInt64(&a.appId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || !sender || row->uint64("HC_SERVERID") != sender->getId()) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s for application %lu not from its server: ignored",
                  logged(request.getCmd()).c_str(), static_cast<unsigned long>(a.appId));
        return false;
    }
    a.serverId = row->uint64("HC_SERVERID");
    a.contractId = row->uint64("HC_ID");
    return true;
}

// A text member of the answer, empty when it is not there; throws
// MalformedAnswer when it is something else.
std::string answerText(const json& data, const char* key)
{
    auto it = data.find(key);
    if (it == data.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw MalformedAnswer(std::string("'") + key + "' is not a text");
    return it->get<std::string>();
}

std::string failureOf(const json& data)
{
    const std::string detail = answerText(data, "detail");
    Log::log(Log::ERR, 0, nullptr, 0, logged(detail));
    for (const char* key : {"stdout", "stderr"}) {
        const std::string out = answerText(data, key);
        if (!out.empty())
            Log::log(Log::ERR, 0, nullptr, 0, logged(out));
    }
    return detail;
}

// Books an answer; one that cannot be read fails the step it answers.
template <class Booking>
void book(DB::Connection& conn, const Answer& a, int32_t step, Booking&& booking)
{
    try {
        booking();
    } catch (const MalformedAnswer& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Application %lu: %s", static_cast<unsigned long>(a.appId), e.what());
        failStep(conn, a.appId, step, e.what());
    }
}

// An installer's address for the panel's pages: http(s) and short enough
// for its column; anything else is not kept.
std::string webAddress(const std::string& url)
{
    if (url.size() > 100 || (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0))
        return {};
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\')
            return {};
    return url;
}

// The document root below the installation's directory that the web
// server is pointed at: relative, plain segments only.
bool plainDocroot(const std::string& root)
{
    if (root.size() > 100 || root.front() == '/')
        return false;
    size_t start = 0;
    while (start <= root.size()) {
        size_t slash = root.find('/', start);
        const std::string seg = root.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..")
            return false;
        for (unsigned char c : seg)
            if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
                return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

} // namespace appsteps
using namespace appsteps;

void WebAppInstallation::checkPendingOperations(DB::Connection& conn, unsigned long appId)
{
    std::string sql = "SELECT APPS.APP_ID, APP_APPID, APP_STATUS, APP_LANGUAGE, APP_NAME, APP_DBID, HC_ID, HC_SERVERID, "
                      "DB_ID FROM HOSTINGCONTRACTS, APPS LEFT JOIN DBS ON (APP_DBID=DB_ID) WHERE APP_STATUS<>10 AND "
                      "APP_STATUS<>-1 AND APP_CONTRACTID=HC_ID AND HC_DELETED=0";
    uint64_t only = appId;
    if (appId != 0)
        sql += " AND APP_ID=:1";
    sql += " ORDER BY APP_ID";
    // Rows first: each step runs statements of its own.
    std::vector<Pending> rows;
    {
        auto s = conn.prepare(sql.c_str());
        if (appId != 0)
            s->bindUInt64(&only);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            Pending p;
            p.id = row->uint64("APP_ID");
            p.appId = row->uint64("APP_APPID");
            p.status = row->int32("APP_STATUS");
            p.language = row->isNull("APP_LANGUAGE") ? "" : row->string("APP_LANGUAGE");
            p.name = row->isNull("APP_NAME") ? "" : row->string("APP_NAME");
            p.contractId = row->uint64("HC_ID");
            p.serverId = row->uint64("HC_SERVERID");
            p.hasDb = !row->isNull("DB_ID");
            p.dbId = row->uint64("DB_ID");
            rows.push_back(std::move(p));
        }
    }
    for (const Pending& p : rows) {
        switch (p.status) {
        case NONE: sendDownload(conn, p); break;
        case DOWNLOADING: afterDownload(conn, p); break;
        case CREATING_DATABASE: sendInstall(conn, p); break;
        case UNINSTALLING: sendUninstall(conn, p); break;
        case REMOVING_DATABASE: removeRow(conn, p); break;
        default: break;
        }
    }
}

void WebAppInstallation::checkPendingOperationsOfServer(DB::Connection& conn, uint64_t serverId)
{
    std::vector<uint64_t> ids;
    {
        auto s = conn.prepare("SELECT APP_ID FROM HOSTINGCONTRACTS, APPS LEFT JOIN DBS ON (APP_DBID=DB_ID) WHERE "
                              "APP_CONTRACTID=HC_ID AND HC_DELETED=0 AND HC_SERVERID=:1 AND (APP_STATUS=0 OR "
                              "APP_STATUS=-2 OR (APP_STATUS=2 AND (DB_ID IS NULL OR DB_STATUS=1))) ORDER BY APP_ID");
        s->bindUInt64(&serverId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            ids.push_back(row->uint64("APP_ID"));
    }
    for (uint64_t id : ids) {
        try {
            checkPendingOperations(conn, static_cast<unsigned long>(id));
        } catch (const std::exception& e) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Application installation %lu waits: %s",
                      static_cast<unsigned long>(id), logged(e.what()).c_str());
        }
    }
}

void WebAppInstallation::handleDownloadResponse(QvcpRequest& request, json& answer)
{
    DB::Connection conn = DbPool::getConnection();
    Answer a;
    if (!readAnswer(conn, request, answer, a))
        return;
    book(conn, a, DOWNLOADING, [&] {
        if (a.ok()) {
            checkPendingOperations(conn, static_cast<unsigned long>(a.appId));
            return;
        }
        failStep(conn, a.appId, DOWNLOADING, failureOf(answer));
    });
}

void WebAppInstallation::handleInstallResponse(QvcpRequest& request, json& answer)
{
    DB::Connection conn = DbPool::getConnection();
    Answer a;
    if (!readAnswer(conn, request, answer, a))
        return;
    std::string forward, admin, docroot;
    bool done = false;
    book(conn, a, INSTALLING, [&] {
        if (!a.ok()) {
            failStep(conn, a.appId, INSTALLING, failureOf(answer));
            return;
        }
        forward = answerText(answer, "forward_url");
        admin = answerText(answer, "admin_url");
        docroot = answerText(answer, "docroot");
        done = true;
    });
    if (!done)
        return;
    if (!docroot.empty() && !plainDocroot(docroot)) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Installer of application %lu named a document root outside its "
                  "directory: %s", static_cast<unsigned long>(a.appId), logged(docroot).c_str());
        failStep(conn, a.appId, INSTALLING, "Invalid document root from the installer");
        return;
    }
    const std::string installUrl = appsteps::webAddress(forward), adminUrl = appsteps::webAddress(admin);
    {
        auto s = conn.prepare("UPDATE APPS SET APP_STATUS=10, APP_INSTALLURL=:2, APP_ADMINURL=:3, APP_DOCROOT=:4 "
                              "WHERE APP_ID=:1 AND APP_STATUS=3");
        s->bindUInt64(&a.appId);
        s->bindString(installUrl.c_str());
        s->bindString(adminUrl.c_str());
        s->bindString(docroot.c_str());
        s->execute();
    }
    if (docroot.empty())
        return;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "got new docroot for application (%lu) -> triggering vhost update!",
              static_cast<unsigned long>(a.appId));
    WebServerDocument::send(a.serverId, conn, a.contractId, 0);
}

void WebAppInstallation::handleUninstallResponse(QvcpRequest& request, json& answer)
{
    DB::Connection conn = DbPool::getConnection();
    Answer a;
    if (!readAnswer(conn, request, answer, a))
        return;
    book(conn, a, UNINSTALLING, [&] {
        if (!a.ok()) {
            failStep(conn, a.appId, UNINSTALLING, failureOf(answer));
            return;
        }
        if (moveState(conn, a.appId, UNINSTALLING, REMOVING_DATABASE))
            checkPendingOperations(conn, static_cast<unsigned long>(a.appId));
    });
}

void WebAppInstallation::handleDbCreatedMsgBus(const json& payload, QvMessageBus::status&)
{
    const uint64_t dbId = JsonInput::integer<uint64_t>(payload.at("database"));
    DB::Connection conn = DbPool::getConnection();
    uint64_t appId = 0;
    int32_t state = 0;
    {
        auto s = conn.prepare("SELECT APP_ID, APP_STATUS FROM APPS WHERE APP_DBID=:1");
        uint64_t id = dbId;
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("APP_ID"))
            return;
        appId = row->uint64("APP_ID");
        state = row->int32("APP_STATUS");
    }
    if (payload.at("status").get<bool>()) {
        // Only an installation that waits for its database goes on: one
        // still downloading finds the database there when it gets here.
        if (state == CREATING_DATABASE)
            checkPendingOperations(conn, static_cast<unsigned long>(appId));
        return;
    }
    const std::string msg = payload.contains("msg") ? payload["msg"].get<std::string>() : std::string();
    Log::logf(Log::ERR, 0, nullptr, 0, "App installation failed for app %lu: %s", static_cast<unsigned long>(appId),
              logged(msg).c_str());
    failStep(conn, appId, -4, msg);
}

} // namespace Objects
