#include "server/WebApp/Endpoints.h"
#include "server/WebApp/Metrics.h"

#include "server/Lists/EventLogs.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Customers/Preferences.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/TableQuery.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/TlsCert.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <sys/stat.h>

using nlohmann::json;

namespace App {

namespace {

uint64_t count(DB::Connection& db, const char* sql, const uint32_t* customer)
{
    auto st = db.prepare(sql);
    if (customer)
        st->bindUInt32(customer);
    st->execute();
    DB::Row* row = st->fetchRow();
    return row && !row->isNull("CNT") ? row->uint64("CNT") : 0;
}

bool nonEmpty(DB::Row* row, const char* column)
{
    return !row->isNull(column) && row->string(column)[0] != '\0';
}

// The panel's own certificate counts once a browser would trust it: not
// self-signed and not expired.
bool panelCertificateTrusted()
{
    std::string path;
    try {
        path = FileUtil::absName((*cfg)["http_ssl_certificate"], (*cfg)["base_path"]);
    } catch (const std::exception&) {
        return false;
    }
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    TlsCert cert(path.c_str());
    return cert.getIssuerName() != cert.getSubjectName() && !(cert.notAfter() < Date());
}

json gettingStarted(DB::Connection& db, uint32_t customer)
{
    json out = json::object();
    // The service tables of this schema; FTP servers join the sum when
    // their table lands.
    out["services"] = count(db,
                          "SELECT SUM( (SELECT COUNT(WS_ID) FROM WEBSERVERS WHERE WS_MANAGED=1 AND WS_SERVERID=SRV_ID) + "
                          "(SELECT COUNT(MS_ID) FROM MAILSERVERS WHERE MS_MANAGED=1 AND MS_SERVERID=SRV_ID) + "
                          "(SELECT COUNT(PI_ID) FROM POP3IMAPSERVERS WHERE PI_MANAGED=1 AND PI_SERVERID=SRV_ID) + "
                          "(SELECT COUNT(NS_ID) FROM NAMESERVERS WHERE NS_MANAGED=1 AND NS_SERVERID=SRV_ID) ) AS CNT "
                          "FROM SERVERS",
                          nullptr) != 0;
    out["templates"] = count(db, "SELECT COUNT(*) AS CNT FROM HOSTINGPLANS", nullptr) != 0;
    uint64_t certificate = 0;
    bool email = false;
    {
        auto st =
            db.prepare("SELECT RES_MAILSENDERNAME, RES_MAILSENDER, RES_TLSID FROM RESELLERS WHERE RES_CUSTOMERID=:1");
        st->bindUInt32(&customer);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            email = nonEmpty(row, "RES_MAILSENDERNAME") && nonEmpty(row, "RES_MAILSENDER");
            certificate = row->isNull("RES_TLSID") ? 0 : row->uint64("RES_TLSID");
        }
    }
    out["email"] = email;
    out["tlsProvider"] = count(db, "SELECT COUNT(*) AS CNT FROM SSLACCOUNTS WHERE SA_CUSTOMERID=:1", &customer) != 0;
    out["tlsCert"] = certificate != 0 || panelCertificateTrusted();
    return out;
}

} // namespace

void Dashboard::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    if (!session)
        throw Http::exception(Http::UNAUTHORIZED, "Not authorised to read objects");
    requirePanelUser(*session);
    const uint32_t customer = session->getCustomerId();
    const uint32_t user = session->getUserId();
    json data = json::object();
    DB::Connection db = DbPool::getConnection();

    if (session->hasPermission(Rights::SERVER_USE)) {
        const std::vector<uint64_t> ids = Objects::SqlParts::visibleServers(db, customer, user);
        if (ids.size() == 1) {
            auto server = Objects::Server::get(db, ids.front(), session->getLanguage());
            server->refreshCounts(db);
            data["server"] = server->getDetails(db);
        }
    }
    if (session->hasPermission(Rights::PANEL_ADMIN) && Objects::Preferences::getPref(db, *session, 1, 3) != "1")
        data["getStarted"] = gettingStarted(db, customer);
    if (session->hasPermission(Rights::PANEL_EVENT_LOG)) {
        TableQuery query(request, {}, {}, {});
        query.count(5);
        data["log"] = Lists::EventLogs(db, session, query).query(db);
    }
    request.answer(HttpResponseJson(request, json{{"success", true}, {"data", data}}, Http::OK));
}

} // namespace App
