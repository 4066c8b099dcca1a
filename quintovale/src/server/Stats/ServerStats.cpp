/*
 * Reports which software the managed servers run to a statistics service, or asks that service to
 * delete what it holds. send() drives it: it reads the rows stats_uuid and stats_sent of
 * QUINTOVALE, which carry the state from one run to the next, and then follows the panel's
 * permission. Permission withdrawn leads to revoke(); permission given leads to getServerInfo()
 * and a POST. Both requests get their address from serviceUrl() and go through exchange(), which
 * applies the static limits. A row changes only after the service's good answer, except that a new
 * identifier is stored before its first use.
 */
#include "server/Stats/ServerStats.h"

#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebServer.h"
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/UUID.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <strings.h>

using nlohmann::json;

// No built-in address: a build that reported to an outside host before the
// administrator named one would contact it from every test and every fresh
// installation.
std::string ServerStats::statUrl;
long ServerStats::connectSeconds = 5;
long ServerStats::totalSeconds = 10;
// 1,048,576 bytes; exchange() refuses only what is larger, so a document of exactly this size is
// still sent.
size_t ServerStats::maxRequestBytes = 1024 * 1024;
size_t ServerStats::maxAnswerBytes = 64 * 1024;

namespace {

// present tells a stored empty text from a missing or NULL value, since both come back as an empty
// string. send() needs the difference to choose between UPDATE and INSERT for stats_sent.
std::string settingText(DB::Connection& conn, const char* key, bool& present)
{
    auto s = conn.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1");
    s->bindString(key);
    s->execute();
    DB::Row* row = s->fetchRow();
    present = row && !row->isNull("QV_VALUE");
    return present ? std::string(row->string("QV_VALUE")) : std::string();
}

// A row whose value is NULL counts as missing; it goes before the insert
// that replaces it.
void clearNull(DB::Connection& conn, const char* key)
{
    auto s = conn.prepare("DELETE FROM QUINTOVALE WHERE QV_KEY=:1 AND QV_VALUE IS NULL");
    s->bindString(key);
    s->execute();
}

// The address in use; empty when none is set or it is not https://, which
// is logged and stops the run before anything changes.
std::string serviceUrl()
{
    // The result may be null, and building a std::string from null is undefined, hence the test on
    // the next line.
    const char* url = QvDefaults::get("stats.serverInfo.url", ServerStats::statUrl.c_str());
    std::string u = url ? url : "";
    if (u.empty()) {
        // The job repeats, so the missing address is logged once per process and later runs stop
        // silently.
        static bool told = false;
        if (!told)
            Log::log(Log::WARNING, 0, nullptr, 0,
                     "Server stats: no statistics service address set (stats.serverInfo.url)");
        told = true;
        return {};
    }
    if (u.size() <= 8 || strncasecmp(u.c_str(), "https://", 8) != 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "Server stats: refusing a statistics service address that is not https://");
        return {};
    }
    return u;
}

// One bounded exchange; transport failures (refused peer, untrusted
// certificate, timeout, oversized answer) throw the client's runtime error.
int exchange(const std::string& url, Http::Method method, const std::string& body, std::string& answer)
{
    // Checked before the client exists, so an oversized document causes no connection.
    if (body.size() > ServerStats::maxRequestBytes)
        throw std::runtime_error("Server stats: document too large (" + std::to_string(body.size()) + " bytes)");
    HttpClient client;
    client.setUrl(url, method);
    client.setUserAgent("Quintovale 3.3.0");
    client.setContentType("application/json");
    client.setData(body, true);
    client.setTimeout(ServerStats::totalSeconds);
    client.setConnectTimeout(ServerStats::connectSeconds);
    // A redirect could lead to a plain-text address or another host.
    client.setFollowRedirect(false);
    client.setProtocols("https");
    client.sslVerifyPeer(true);
    client.sslVerifyHost(true);
    if (const char* ca = QvDefaults::get("stats.serverInfo.caFile", nullptr); ca && *ca)
        client.setCaStore(std::string(ca));
    // The body is only ever logged: a larger one ends the transfer.
    BoundedHttpResult result(ServerStats::maxAnswerBytes);
    try {
        client.execute(&result);
    } catch (const std::exception&) {
        // When the size limit ended the transfer, the client's own error would not say so; this
        // message names the limit. Other failures are passed on unchanged.
        if (result.over())
            throw std::runtime_error("Server stats: answer larger than " +
                                     std::to_string(ServerStats::maxAnswerBytes) + " bytes");
        throw;
    }
    answer = result.getBody();
    return result.getStatus();
}

// Takes a T that has isManaged() and getServerStats(); a service the panel does not manage adds
// nothing to the array.
template <typename T>
void addService(json& services, T& service)
{
    if (service.isManaged())
        services.push_back(service.getServerStats());
}

// A single service of the server, when it exists.
template <typename T>
void addSingle(json& services, Objects::Server& server, DB::Connection& conn)
{
    // NotFoundException means the server has no such service and leaves the array as it was. Any
    // other exception passes on and ends the whole report.
    try {
        T service(server, conn, "en");
        addService(services, service);
    } catch (const basic_Object::NotFoundException&) {
    }
}

} // namespace

void ServerStats::send()
{
    DB::Connection conn = DbPool::getConnection();
    send(conn);
}

// An exception from exchange() or revoke() passes to the caller with stats_uuid and stats_sent
// unchanged, so the next call repeats the attempt.
void ServerStats::send(DB::Connection& conn)
{
    Objects::Panel panel(conn, "en");
    bool haveUuid = false, haveSent = false;
    std::string uuid = settingText(conn, "stats_uuid", haveUuid);
    const std::string sentText = settingText(conn, "stats_sent", haveSent);
    Date sent(static_cast<time_t*>(nullptr));
    if (haveSent)
        sent.setSql(sentText.c_str());

    // An empty uuid means there is nothing to take back. revoke() removes the row, so further runs
    // without permission end here without a request.
    if (!panel.getSendServerInfo()) {
        if (!uuid.empty())
            revoke(conn, uuid);
        return;
    }
    // Stored before the request goes out: a failed POST is repeated under the same identifier, and
    // a later revoke() knows which one to name.
    if (uuid.empty()) {
        uuid = UUIDv4().str();
        clearNull(conn, "stats_uuid");
        auto s = conn.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('stats_uuid', :1)");
        s->bindString(uuid.c_str());
        s->execute();
    }
    Date now;
    // With a report sent on the 1st at 12:00, a run on the 8th at 11:00 compares with the 1st at
    // 11:00 and returns; one at 13:00 goes on. With no stored time the first report is due at
    // once.
    if (!sent.empty() && sent > now - DateDiff(7, 0, 0, 0))
        return;
    json info = getServerInfo(conn);
    if (info.empty())
        return;
    const std::string url = serviceUrl();
    if (url.empty())
        return;
    const std::string body = json{{"uuid", uuid}, {"serverStats", info}}.dump();
    std::string answer;
    const int status = exchange(url, Http::POST, body, answer);
    // Any 2xx status counts as delivered here, while revoke() accepts 200 alone.
    if (status >= 200 && status <= 299) {
        Date stamp;
        if (!haveSent)
            clearNull(conn, "stats_sent");
        // haveSent is false for a NULL row too; that row has just been deleted, so the INSERT does
        // not leave two rows for the key.
        auto s = conn.prepare(haveSent ? "UPDATE QUINTOVALE SET QV_VALUE=:1 WHERE QV_KEY='stats_sent'"
                                       : "INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('stats_sent', :1)");
        s->bindDateTime(stamp);
        s->execute();
        return;
    }
    Log::logf(Log::ERR, 0, nullptr, 0, "Error while submitting server stats (HTTP status: %d)", status);
    if (!answer.empty())
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Body: %.*s", static_cast<int>(std::min<size_t>(answer.size(), 1024)),
                  answer.c_str());
}

json ServerStats::getServerInfo(DB::Connection& conn)
{
    // The ids are collected first and the statement ends with its block, so the queries made per
    // server below do not run on conn while this result is still being read.
    std::vector<uint64_t> ids;
    {
        auto s = conn.prepare("SELECT SRV_ID FROM SERVERS WHERE SRV_QVVERSION IS NOT NULL");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            ids.push_back(row->uint64("SRV_ID"));
    }
    json result = json::array();
    for (uint64_t id : ids) {
        Objects::Server::Ptr server = Objects::Server::get(conn, id, "en");
        bool web, db, dns, mail;
        json record;
        {
            // The fields are copied under the server's mutex, and the lock is released before the
            // database work on its services begins.
            std::lock_guard<std::mutex> lock(server->mutex);
            record = {{"id", server->serverId},
                      {"qvVersion", server->qvVersion},
                      {"distName", server->distName},
                      {"distVersion", server->distVersion}};
            web = server->hasWeb;
            db = server->hasDb;
            dns = server->hasDns;
            mail = server->hasMail;
        }
        json services = json::array();
        if (web) {
            for (auto& ws : Objects::WebServer::list(conn, *server, "en"))
                addService(services, ws);
            addSingle<Objects::FtpServer>(services, *server, conn);
        }
        if (db)
            for (auto& dbs : Objects::DbServer::list(*server, conn))
                addService(services, *dbs);
        if (dns)
            addSingle<Objects::DnsServer>(services, *server, conn);
        if (mail) {
            addSingle<Objects::SmtpServer>(services, *server, conn);
            addSingle<Objects::ImapServer>(services, *server, conn);
        }
        // A server without a managed service has no "services" member at all, rather than an empty
        // array.
        if (!services.empty())
            record["services"] = std::move(services);
        result.push_back(std::move(record));
    }
    if (result.empty())
        Log::log(Log::ERR, 0, nullptr, 0, "No server stats to send!");
    return result;
}

// Without a usable address it returns with the row kept, so a later run that has one still asks
// for the deletion.
void ServerStats::revoke(DB::Connection& conn, std::string& uuid)
{
    const std::string url = serviceUrl();
    if (url.empty())
        return;
    std::string answer;
    const int status = exchange(url, Http::DELETE, json{{"uuid", uuid}}.dump(), answer);
    // The throw keeps the DELETE below from running; losing the identifier now would leave no way
    // to ask again.
    if (status != 200) {
        Log::log(Log::ERR, 0, nullptr, 0, "Error while revoking server stats");
        throw Http::exception(Http::INTERNAL_SERVER_ERROR, "Error while revoking server stats");
    }
    auto s = conn.prepare("DELETE FROM QUINTOVALE WHERE QV_KEY='stats_uuid'");
    s->execute();
}
