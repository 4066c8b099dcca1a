#include "server/WebApp/Endpoints.h"
#include "server/WebApp/Metrics.h"

#include "server/Lists/EventLogs.h"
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

const char* const kServerPermissionSql =
    "SELECT SRV_ID FROM ( SELECT DISTINCT CP_OBJECTID FROM   ( SELECT GP_MODULEID AS CP_MODULEID, GP_PERMISSIONID "
    "AS CP_PERMISSIONID, GC_OBJECTTYPE AS CP_OBJECTTYPE, GC_OBJECTID AS CP_OBJECTID     FROM (GROUPCUSTOMERS, "
    "GROUPPERMISSIONS)       LEFT JOIN CUSTOMERPERMISSIONS ON (CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND "
    "CP_PERMISSIONID=GP_PERMISSIONID AND CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID)       WHERE "
    "GC_CUSTOMERID=:1 AND GC_GROUPID = GP_GROUPID AND GP_MODULEID=:2 AND GC_OBJECTTYPE=:3 AND GP_PERMISSIONID=:4 AND "
    "(CP_NEG IS NULL OR CP_NEG=0)     UNION     SELECT CP_MODULEID, CP_PERMISSIONID, CP_OBJECTTYPE, CP_OBJECTID FROM "
    "CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND "
    "CP_NEG=0   ) CP,   ( SELECT GP_MODULEID AS UP_MODULEID, GP_PERMISSIONID AS UP_PERMISSIONID, GU_OBJECTTYPE AS "
    "UP_OBJECTTYPE, GU_OBJECTID AS UP_OBJECTID     FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND "
    "GU_GROUPID=GP_GROUPID AND ((GP_MODULEID=0 AND GP_PERMISSIONID=0) OR (GP_MODULEID=:2 AND GP_PERMISSIONID=:4 AND "
    "GU_OBJECTTYPE=:3))     UNION     SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM "
    "USERPERMISSIONS WHERE UP_USERID=:5 AND ((UP_MODULEID=0 AND UP_PERMISSIONID=0) OR (UP_MODULEID=:2 AND "
    "UP_PERMISSIONID=:4 AND UP_OBJECTTYPE=:3))   ) UP   WHERE (CP_MODULEID = UP_MODULEID AND CP_PERMISSIONID = "
    "UP_PERMISSIONID AND CP_OBJECTTYPE = UP_OBJECTTYPE AND CP_OBJECTID=UP_OBJECTID)     OR (UP_MODULEID=0 AND "
    "UP_PERMISSIONID=0) ) PERM , SERVERS WHERE PERM.CP_OBJECTID=SRV_ID";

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

std::vector<uint64_t> visibleServers(DB::Connection& db, uint32_t customerId, uint32_t userId)
{
    auto st = db.prepare((std::string(kServerPermissionSql) + " ORDER BY SRV_HOSTID").c_str());
    const uint32_t module = Rights::SERVER_USE.module(), type = Permissions::OBJ_SERVER,
                   permission = Rights::SERVER_USE.permission();
    st->bindUInt32(&customerId);
    st->bindUInt32(&module);
    st->bindUInt32(&type);
    st->bindUInt32(&permission);
    st->bindUInt32(&userId);
    st->execute();
    std::vector<uint64_t> ids;
    while (DB::Row* row = st->fetchRow())
        ids.push_back(row->uint64("SRV_ID"));
    return ids;
}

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
        const std::vector<uint64_t> ids = visibleServers(db, customer, user);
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
