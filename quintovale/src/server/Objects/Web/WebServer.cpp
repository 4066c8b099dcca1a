#include "server/Objects/Web/WebServer.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Process/AutoDeploy.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsKey.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace Objects {

namespace {

const char* const kWsDefaultCertName = "Default SSL Certificate";

// A reported text cut to its column, so that MariaDB in strict mode does
// not refuse the whole report for one long value.
std::string wsReportedText(const nlohmann::json& element, const char* key, size_t limit, const char* fallback = "")
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return fallback;
    std::string text = it->get<std::string>();
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

// "address:port", IPv6 in brackets.
std::string wsEndpoint(const std::string& address, uint32_t version, int port)
{
    return version == 4 ? address + ":" + std::to_string(port) : "[" + address + "]:" + std::to_string(port);
}

// Two pushes at once must not make two default certificates.
std::mutex& wsCertificateMutex()
{
    static std::mutex m;
    return m;
}

// The panel's own certificate for names no site has: made on first need.
void wsAddDefaultCertificate(DB::Connection& conn, nlohmann::json& sni)
{
    std::lock_guard<std::mutex> lock(wsCertificateMutex());
    {
        auto st = conn.prepare("SELECT * FROM SSLCERTS WHERE SSL_SYSTEM=1");
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            if (!row->isNull("SSL_KEY")) {
                sni["key"] = Crypt::decrypt(row->string("SSL_KEY"));
                sni["cert"] = row->isNull("SSL_CRT") ? "" : row->string("SSL_CRT");
                if (!row->isNull("SSL_CACHAIN"))
                    sni["cachain"] = row->string("SSL_CACHAIN");
            }
            return;
        }
    }
    TlsKeyEc key(TlsKeyEc::P384);
    TlsCertReq request(key, "");
    request.setCommonName(kWsDefaultCertName);
    request.setComment(kWsDefaultCertName);
    ::TlsCert cert = request.selfSign(1095);
    const std::string keyPem = key.pem();
    const std::string certPem = cert.pem();
    sni["key"] = keyPem;
    sni["cert"] = certPem;
    const std::string stored = Crypt::encrypt(keyPem);
    const DB_TIME from = cert.notBefore().toDbTime();
    const DB_TIME to = cert.notAfter().toDbTime();
    auto st = conn.prepare(
        "INSERT INTO SSLCERTS (SSL_KEY, SSL_CRT, SSL_NAME, SSL_ISSUER, SSL_VALIDFROM, SSL_VALIDTO, SSL_STATUS, "
        "SSL_COMMENT, SSL_OWNERID, SSL_SYSTEM) VALUES (:1, :2, :3, :3, :4, :5, 2, :6, 1, 1)");
    st->bindString(stored.c_str());
    st->bindString(certPem.c_str());
    st->bindString(kWsDefaultCertName);
    st->bindDateTime(&from);
    st->bindDateTime(&to);
    st->bindString("Default SSL Certificate for SNI");
    st->execute();
}

} // namespace

void WebServer::declare()
{
    _rules = {
        {"managed", TYPE_BOOL, "WS_MANAGED", 0, "Invalid input", &_managed, &WebServer::managed, FormCheck::none(), {}},
        {"ips", TYPE_STRING, nullptr, FLAG_ARRAY, "Invalid input", &_ips,
         static_cast<bool (WebServer::*)(const std::vector<std::string>&)>(&WebServer::ips),
         FormCheck::regex(IpAddress::kPattern), {}},
        {"reverseProxy", TYPE_BOOL, "WS_LOCALHOST", 0, "Invalid input", &_reverseProxy, &WebServer::reverseProxy,
         FormCheck::none(), {}},
    };
}

WebServer::WebServer(DB::Connection& conn, Server& server, const std::string& name, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    auto st = conn.prepare("SELECT WEBSERVERS.* FROM WEBSERVERS WHERE WS_SERVERID=:1 AND WS_NAME=:2");
    const uint64_t serverId = server.getId();
    st->bindUInt64(&serverId);
    st->bindString(name.c_str());
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "WebServer", name);
    setValues(row, "");
    id = row->uint64("WS_ID");
    _name = row->string("WS_NAME");
    if (!row->isNull("WS_PKGVERSION"))
        _pkgVersion = row->string("WS_PKGVERSION");
    if (!row->isNull("WS_VERSION"))
        _version = row->string("WS_VERSION");
    _coreVersion = row->int32("WS_COREVERSION");
    if (!row->isNull("WS_HTDOCSPATH"))
        _htdocsPath = row->string("WS_HTDOCSPATH");
    if (!row->isNull("WS_MODULES"))
        _modules = StringUtil::split<std::vector<std::string>>(row->string("WS_MODULES"), ";", true, false);
    st.reset();
    loadIps(conn);
}

void WebServer::loadIps(DB::Connection& conn)
{
    _ipAddresses.clear();
    auto st =
        conn.prepare("SELECT IPS.* FROM IPS, WEBSERVERIPS WHERE WI_IPID=IP_ID AND WI_WEBSERVERID=:1 AND IP_FOUND=1");
    st->bindUInt64(&id);
    st->execute();
    while (DB::Row* row = st->fetchRow())
        _ipAddresses.emplace_back(row, language);
}

void WebServer::edit(const nlohmann::json& input)
{
    if (_managed && input.is_object() && input.contains("managed") && !input["managed"].get<bool>())
        throw InputException(tr("Disabling of this service not possible."));
    fromJson(input, 0);
}

bool WebServer::managed(bool value)
{
    if (value == _managed)
        return true;
    if (!value)
        return false;
    setModified("managed");
    _managed = true;
    _managementEnabled = true;
    return true;
}

bool WebServer::reverseProxy(bool value)
{
    if (value != _reverseProxy || markAllModified) {
        setModified("reverseProxy");
        _reverseProxy = value;
    }
    return true;
}

bool WebServer::ips(const std::vector<std::string>& list)
{
    if (!set("ips", {}, _ips, list))
        return false;
    _ipsGiven = true;
    for (std::string& element : _ips) {
        std::string text;
        try {
            text = static_cast<std::string>(::IpAddress(element));
        } catch (const std::exception&) {
        }
        if (text.empty()) {
            setError("ips", std::vector<const char*>{}, std::string(tr("Invalid IP address:")) + " " + element);
            throw InputException(errors);
        }
        element = std::move(text);
    }
    return true;
}

void WebServer::save(DB::Connection& conn, UserInfo* user, AgentOutbox::Waiter* waiter)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(conn, user);
    AgentOutbox::offer(tx, conn, _server.getId(), waiter,
        [name = _name](Server& server, DB::Connection& db, unsigned taskId) {
            return updateConfig(server, db, name, taskId);
        });
    tx.commit();
}

void WebServer::store(DB::Connection& conn, UserInfo* user)
{
    if (!_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    if (id == 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "db id for WebServer object is 0 (should never happen!)");
        throw NotAvailableException(tr("Selected Web Server is not available!"));
    }
    const uint64_t serverId = _server.getId();
    const std::string hostId = _server.getHostId();

    unsigned changes = 0;
    if (_ipsGiven) {
        struct Row {
            uint64_t ipId;
            std::string address;
            bool assigned;
            uint64_t webServerId;
        };
        std::vector<Row> rows;
        {
            auto st = conn.prepare(
                "SELECT IP_ID, IP_FOUND, IP_ADDRESS, WI_WEBSERVERID, WS_NAME FROM (IPS LEFT JOIN WEBSERVERIPS ON "
                "(IP_ID = WI_IPID))      LEFT JOIN WEBSERVERS ON (WI_WEBSERVERID=WS_ID) WHERE IP_SERVERID=:1");
            st->bindUInt64(&serverId);
            st->execute();
            while (DB::Row* r = st->fetchRow())
                rows.push_back({r->uint64("IP_ID"), r->string("IP_ADDRESS"), !r->isNull("WI_WEBSERVERID"),
                    r->isNull("WI_WEBSERVERID") ? 0 : r->uint64("WI_WEBSERVERID")});
        }
        // An address the server does not have would be dropped silently and
        // the caller left believing it assigned.
        for (const std::string& wanted : _ips) {
            bool known = false;
            for (const Row& r : rows)
                known = known || r.address == wanted;
            if (!known)
                throw InputException(StringUtil::sprintf(tr("Unknown IP address '%s'"), wanted.c_str()));
        }
        for (const Row& r : rows) {
            // The stored text is canonical (the SYSINFO import writes it so).
            const bool wanted = std::find(_ips.begin(), _ips.end(), r.address) != _ips.end();
            if (wanted && !r.assigned) {
                Log::logf(Log::INFO, 0, nullptr, 0, "Adding IP '%s' to web server", r.address.c_str());
                auto st = conn.prepare("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) VALUES (:1, :2)");
                st->bindUInt64(&id);
                st->bindUInt64(&r.ipId);
                st->execute();
                ++changes;
                if (user)
                    DbLog::log(conn, *user, LogEvents::WEB_SERVER_CHANGED, DbLog::LEVEL_INFO, "Added IP to web server",
                               r.address);
            } else if (!wanted && r.assigned && r.webServerId == id) {
                Log::logf(Log::INFO, 0, nullptr, 0, "Removing IP '%s' from web server", r.address.c_str());
                {
                    auto st = conn.prepare("DELETE FROM WEBSERVERIPS WHERE WI_WEBSERVERID=:1 AND WI_IPID=:2");
                    st->bindUInt64(&id);
                    st->bindUInt64(&r.ipId);
                    st->execute();
                }
                {
                    auto st = conn.prepare(
                        "DELETE FROM IPGROUPADDRS WHERE (IGA_IPID=:1 AND IGA_GROUPID IN (SELECT IG_ID FROM IPGROUPS "
                        "WHERE IG_SERVICE=1 AND IG_SERVERID=:2))");
                    st->bindUInt64(&r.ipId);
                    st->bindUInt64(&id);
                    st->execute();
                }
                ++changes;
                if (user)
                    DbLog::log(conn, *user, LogEvents::WEB_SERVER_CHANGED, DbLog::LEVEL_INFO,
                               "Removed IP from web server", r.address);
            }
        }
    }

    ExtraValues extra;
    if (changes != 0 || _managementEnabled) {
        ++_coreVersion;
        extra["WS_COREVERSION"] = static_cast<int>(_coreVersion);
    }
    throwOnError();
    {
        SqlFactory factory;
        updateEntry(factory, ENTRY_UPDATE);
        factory.set(extra);
        if (factory.size() != 0) {
            const std::string where = "WS_ID=:" + std::to_string(factory.size() + 1);
            auto st = factory.getUpdateStmt(conn, "WEBSERVERS", where.c_str(), 0);
            st->bindUInt64(&id);
            st->execute();
        }
    }

    const std::string data = _name + " (" + hostId + ")";
    if (_managementEnabled) {
        Log::log(Log::INFO, 0, nullptr, 0, "Enabled web service management for server " + hostId);
        if (user)
            DbLog::log(conn, *user, LogEvents::WEB_SERVER_ENABLED, DbLog::LEVEL_INFO, "Enabled Web server management",
                       data);
    } else {
        Log::log(Log::INFO, 0, nullptr, 0, "Updated web service settings for server " + hostId);
        if (user)
            DbLog::log(conn, *user, LogEvents::WEB_SERVER_CHANGED, DbLog::LEVEL_INFO,
                       "Modified Web server configuration", data);
    }
    loadIps(conn);

    if (_managementEnabled) {
        {
            std::lock_guard<std::mutex> lock(_server.mutex);
            _server.hasWeb = true;
            _server.setModified("hasWeb");
        }
        _server.watchService(_name);
        if (_name == "nginx")
            _server.watchService("qvlogsplit");
        if (!_ipsGiven) {
            // The server's only managed web server with at most one address
            // of each family takes them all, with a default group.
            bool takeAll = false;
            {
                auto st = conn.prepare(
                    "SELECT COUNT(DISTINCT WS_ID) AS WSCOUNT, (SELECT COUNT(*) FROM IPS WHERE IP_SERVERID=:1 AND "
                    "IP_FOUND=1 AND IP_VERSION=4) AS IPV4COUNT, (SELECT COUNT(*) FROM IPS WHERE IP_SERVERID=:1 AND "
                    "IP_FOUND=1 AND IP_VERSION=6) AS IPV6COUNT FROM WEBSERVERS WHERE WS_SERVERID=:1 AND "
                    "WS_MANAGED=1");
                st->bindUInt64(&serverId);
                st->execute();
                if (DB::Row* r = st->fetchRow()) {
                    const uint64_t ws = r->uint64("WSCOUNT"), v4 = r->uint64("IPV4COUNT"), v6 = r->uint64("IPV6COUNT");
                    takeAll = ws <= 1 && v4 <= 1 && v6 <= 1 && v4 + v6 > 0;
                }
            }
            if (takeAll) {
                struct Found {
                    uint64_t ipId;
                    std::string address;
                };
                std::vector<Found> found;
                {
                    auto st = conn.prepare("SELECT IP_ID, IP_ADDRESS FROM IPS WHERE IP_SERVERID=:1 AND IP_FOUND=1");
                    st->bindUInt64(&serverId);
                    st->execute();
                    while (DB::Row* r = st->fetchRow())
                        found.push_back({r->uint64("IP_ID"), r->string("IP_ADDRESS")});
                }
                std::vector<std::string> addresses;
                for (const Found& f : found) {
                    addresses.push_back(f.address);
                    bool mine = false;
                    {
                        auto st = conn.prepare(
                            "SELECT WI_WEBSERVERID FROM WEBSERVERIPS WHERE WI_WEBSERVERID=:1 AND WI_IPID=:2");
                        st->bindUInt64(&id);
                        st->bindUInt64(&f.ipId);
                        st->execute();
                        mine = st->fetchRow() != nullptr;
                    }
                    if (mine)
                        continue;
                    auto st = conn.prepare("INSERT INTO WEBSERVERIPS (WI_WEBSERVERID, WI_IPID) VALUES (:1, :2)");
                    st->bindUInt64(&id);
                    st->bindUInt64(&f.ipId);
                    st->execute();
                }
                createDefaultGroup(conn, user, addresses);
            }
            _managementEnabled = false;
            return;
        }
        _managementEnabled = false;
    }

    if (_ipsGiven) {
        uint64_t groups = 0;
        {
            auto st = conn.prepare("SELECT COUNT(*) AS IPGCOUNT FROM IPGROUPS WHERE IG_SERVICE=1 AND IG_SERVERID=:1");
            st->bindUInt64(&id);
            st->execute();
            if (DB::Row* r = st->fetchRow())
                groups = r->uint64("IPGCOUNT");
        }
        // The group takes what this web server now has of the list: an
        // address the list names that another web server keeps cannot be a
        // member of this one's group.
        std::vector<std::string> assigned;
        for (const IpAddress& a : _ipAddresses)
            if (std::find(_ips.begin(), _ips.end(), a.getAddress()) != _ips.end())
                assigned.push_back(a.getAddress());
        if (groups == 0 && !assigned.empty() && changes != 0)
            createDefaultGroup(conn, user, assigned);
    }
    _managementEnabled = false;
}

void WebServer::createDefaultGroup(DB::Connection& conn, UserInfo* user, const std::vector<std::string>& addresses)
{
    IpGroup group(static_cast<unsigned long>(_server.getId()), static_cast<unsigned long>(id), _name, "default",
        false, language);
    group.ips(addresses);
    group.tls(true);
    group.disableTls1(true);
    if (_name == "nginx" || std::find(_modules.begin(), _modules.end(), "http2") != _modules.end())
        group.http2(true);
    group.store(conn, user);
    loadIps(conn);
}

WebServer::operator nlohmann::json() const
{
    nlohmann::json modules = nlohmann::json::array();
    for (const std::string& m : _modules)
        modules.push_back(m);
    std::vector<const IpAddress*> sorted;
    for (const IpAddress& a : _ipAddresses)
        sorted.push_back(&a);
    std::stable_sort(sorted.begin(), sorted.end(), [](const IpAddress* a, const IpAddress* b) {
        try {
            return ::IpAddress(a->getAddress()) < ::IpAddress(b->getAddress());
        } catch (const std::exception&) {
            return a->getAddress() < b->getAddress();
        }
    });
    nlohmann::json ips = nlohmann::json::array();
    for (const IpAddress* a : sorted)
        ips.push_back(static_cast<nlohmann::json>(*a));
    nlohmann::json j = {{"name", _name}, {"managed", _managed}, {"pkgVersion", _pkgVersion}, {"version", _version},
        {"modules", modules}, {"ips", ips}};
    if (_name == "apache")
        j["reverseProxy"] = _reverseProxy;
    return j;
}

nlohmann::json WebServer::getOtherIps(DB::Connection& conn) const
{
    nlohmann::json out = nlohmann::json::array();
    auto st = conn.prepare(
        "SELECT IPS.*, WI_IPID FROM IPS LEFT JOIN WEBSERVERIPS ON (IP_ID = WI_IPID) WHERE IP_SERVERID=:1 AND "
        "IP_FOUND=1 AND (WI_WEBSERVERID IS NULL OR WI_WEBSERVERID <> :2)");
    const uint64_t serverId = _server.getId();
    st->bindUInt64(&serverId);
    st->bindUInt64(&id);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json j = static_cast<nlohmann::json>(IpAddress(row, language));
        j["available"] = row->isNull("WI_IPID");
        out.push_back(std::move(j));
    }
    return out;
}

std::list<WebServer> WebServer::list(DB::Connection& conn, Server& server, const std::string& lang)
{
    std::vector<std::string> names;
    {
        auto st = conn.prepare("SELECT WS_NAME FROM WEBSERVERS WHERE WS_SERVERID=:1 AND WS_FOUND=1 ORDER BY WS_NAME");
        const uint64_t serverId = server.getId();
        st->bindUInt64(&serverId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            names.emplace_back(row->string("WS_NAME"));
    }
    std::list<WebServer> out;
    for (const std::string& name : names)
        out.emplace_back(conn, server, name, lang);
    return out;
}

void WebServer::parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& webservers)
{
    if (webservers.is_null())
        return;
    if (!webservers.is_array())
        throw std::runtime_error("SYSINFO(webservers): array expected");
    const uint64_t serverId = server.getId();
    {
        auto st = conn.prepare("UPDATE WEBSERVERS SET WS_FOUND=0 where WS_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    for (const nlohmann::json& element : webservers) {
        if (!element.is_object() || !element.contains("type") || !element["type"].is_string())
            continue;
        const std::string type = element["type"].get<std::string>();
        uint32_t typeNumber;
        if (type == "apache") {
            typeNumber = 0;
        } else if (type == "nginx") {
            typeNumber = 2;
        } else {
            Log::log(Log::INFO, 0, nullptr, 0, "Unknown/unsupported web server type: " + type.substr(0, 64));
            continue;
        }
        const std::string version = wsReportedText(element, "binversion", 64);
        const std::string pkgVersion = wsReportedText(element, "pkgversion", 64);
        const std::string config = wsReportedText(element, "config", 255);
        std::string htdocs = "htdocs";
        if (element.contains("htdocs_path"))
            htdocs = element["htdocs_path"].get<std::string>().substr(0, 64);
        std::string modules;
        bool hasModules = false;
        if (element.contains("modules") && element["modules"].is_array()) {
            hasModules = true;
            for (const nlohmann::json& m : element["modules"]) {
                if (!modules.empty())
                    modules += ";";
                modules += m.get<std::string>();
            }
            if (modules.size() > 16384)
                modules.resize(16384);
        }
        bool managed = false;
        uint64_t rowId = 0;
        {
            auto st = conn.prepare("SELECT * FROM WEBSERVERS WHERE WS_SERVERID=:1 AND WS_TYPE=:2");
            st->bindUInt64(&serverId);
            st->bindUInt32(&typeNumber);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                rowId = row->uint64("WS_ID");
                managed = row->int32("WS_MANAGED") == 1;
            }
        }
        if (rowId != 0) {
            auto st =
                conn.prepare("UPDATE WEBSERVERS SET WS_CONFIGPATH=:1, WS_VERSION=:2, WS_PKGVERSION=:3, WS_FOUND=1, "
                             "WS_HTDOCSPATH=:4, WS_MODULES=:5 WHERE WS_ID=:6");
            st->bindString(config.c_str());
            st->bindString(version.c_str());
            st->bindString(pkgVersion.c_str());
            st->bindString(htdocs.c_str());
            st->bindString(hasModules ? modules.c_str() : nullptr);
            st->bindUInt64(&rowId);
            st->execute();
        } else {
            auto st = conn.prepare(
                "INSERT INTO WEBSERVERS (WS_SERVERID, WS_TYPE, WS_NAME, WS_CONFIGPATH, WS_VERSION, WS_PKGVERSION, "
                "WS_FOUND, WS_HTDOCSPATH, WS_MODULES) VALUES (:1, :2, :3, :4, :5, :6, 1, :7, :8)");
            st->bindUInt64(&serverId);
            st->bindUInt32(&typeNumber);
            st->bindString(type.c_str());
            st->bindString(config.c_str());
            st->bindString(version.c_str());
            st->bindString(pkgVersion.c_str());
            st->bindString(htdocs.c_str());
            st->bindString(hasModules ? modules.c_str() : nullptr);
            st->execute();
            managed = false;
        }
        if (element.contains("units") && element["units"].is_object()) {
            const nlohmann::json& units = element["units"];
            struct Unit {
                const char* name;
                const char* title;
                const char* description;
                const char* impact;
                const char* icon;
                bool watched;
            };
            const Unit known[] = {
                {"apache", "Apache HTTP", "Flexible web server for serving websites.", "Websites are not available.",
                 "web", managed && typeNumber == 0},
                {"nginx", "NGINX", "High-performance web server for serving websites.",
                 "Websites are not available.", "web", managed && typeNumber == 2},
                {"qvlogsplit", "qvlogsplit", "Manage access.log file per account, count hits & traffic",
                 "Webspace traffic can't be counted, access.log files won't be merged/updated.",
                 "file-replace-outline", managed && typeNumber == 2},
            };
            for (const Unit& u : known) {
                if (!units.contains(u.name))
                    continue;
                auto service = server.addService(Server::ServiceStatus::WEB, u.name, u.title,
                    units[u.name].get<std::string>().substr(0, 255), u.description, u.impact, u.icon);
                if (u.watched)
                    service->watch(nullptr);
            }
        }
        if (managed) {
            // A push that fails (agent gone, no key) is logged: the rest of
            // the report still has to be read.
            try {
                updateConfig(server, conn, type);
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Cannot send the %s configuration to %s: %s", type.c_str(),
                    server.getHostId().c_str(), e.what());
            }
        }
    }
    if (server.getHostId() == "localhost")
        AutoDeploy::manageWeb(conn);
}

bool WebServer::updateConfig(Server& server, DB::Connection& conn, const std::string& name, unsigned taskId)
{
    const uint64_t serverId = server.getId();
    uint64_t wsId = 0;
    int32_t core = 0, client = 0;
    bool localhost = false, managed = false;
    {
        auto st = conn.prepare("SELECT WS_ID, WS_COREVERSION, WS_CLIENTVERSION, WS_LOCALHOST, "
                               "WS_MANAGED FROM WEBSERVERS WHERE WS_NAME=:1 AND WS_SERVERID=:2");
        st->bindString(name.c_str());
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Can't find webserver %s on server %s", name.c_str(),
                server.getHostId().c_str());
            return false;
        }
        wsId = row->uint64("WS_ID");
        core = row->int32("WS_COREVERSION");
        client = row->int32("WS_CLIENTVERSION");
        localhost = row->int32("WS_LOCALHOST") == 1;
        managed = row->int32("WS_MANAGED") == 1;
    }
    if (core == client || !managed) {
        updateStatus(conn, 3, "Configuration ok.", static_cast<unsigned long>(wsId));
        return false;
    }
    {
        auto st = conn.prepare("SELECT COUNT(*) AS IPCOUNT FROM WEBSERVERIPS WHERE WI_WEBSERVERID=:1");
        st->bindUInt64(&wsId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "No result while reading IPCOUNT for webserver %s", name.c_str());
            return false;
        }
        if (!localhost && row->uint64("IPCOUNT") == 0) {
            updateStatus(conn, 1, "No IP address assigned to this web server.", static_cast<unsigned long>(wsId));
            return false;
        }
    }

    nlohmann::json body = {{"server", name}, {"revision", core}};
    nlohmann::json plain = nlohmann::json::array(), tls = nlohmann::json::array();
    bool strong = false, noTls1 = false;
    {
        auto st = conn.prepare(
            "SELECT IP_ADDRESS, IP_VERSION, MAX(IG_SSL) AS SSL_IP FROM WEBSERVERIPS, IPS LEFT JOIN IPGROUPADDRS ON "
            "(IP_ID=IGA_IPID) LEFT JOIN IPGROUPS ON (IGA_GROUPID=IG_ID) WHERE WI_WEBSERVERID=:1 AND WI_IPID=IP_ID "
            "GROUP BY IP_ADDRESS, IP_VERSION ORDER BY IP_VERSION, IP_ADDRESS");
        st->bindUInt64(&wsId);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const std::string address = row->string("IP_ADDRESS");
            const uint32_t version = row->uint32("IP_VERSION");
            plain.push_back(wsEndpoint(address, version, 80));
            const uint32_t ssl = row->isNull("SSL_IP") ? 0 : row->uint32("SSL_IP");
            if (ssl & 1) {
                tls.push_back(wsEndpoint(address, version, 443));
                strong = strong || (ssl & 2);
                noTls1 = noTls1 || (ssl & 4);
            }
        }
    }
    if (localhost)
        plain.push_back("127.0.0.1:80");
    if (!plain.empty())
        body["interfaces"] = plain;
    if (!tls.empty()) {
        body["ssl_interfaces"] = tls;
        body["ssl_notls1"] = noTls1;
        body["ssl_strong"] = strong;
    }
    nlohmann::json sniInterfaces = nlohmann::json::array();
    {
        auto st = conn.prepare(
            "SELECT DISTINCT IP_ADDRESS, IP_VERSION FROM IPGROUPS, IPGROUPADDRS, IPS WHERE IG_SERVERID=:1 AND "
            "IG_TYPE=0 AND IG_SSL>0 AND IG_ID=IGA_GROUPID AND IGA_IPID=IP_ID ORDER BY IP_VERSION, IP_ADDRESS");
        st->bindUInt64(&wsId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            sniInterfaces.push_back(wsEndpoint(row->string("IP_ADDRESS"), row->uint32("IP_VERSION"), 443));
    }
    if (!sniInterfaces.empty()) {
        nlohmann::json sni = {{"interfaces", sniInterfaces}};
        wsAddDefaultCertificate(conn, sni);
        body["ssl_sni"] = std::move(sni);
    }
    QvcpPacket packet("QV.web.configure", body, 1);
    packet.setTaskId(taskId);
    AgentOutbox::send(server, packet);
    updateStatus(conn, 2, "Configuration ok, waiting for reload", static_cast<unsigned long>(wsId));
    return true;
}

void WebServer::updateStatus(DB::Connection& conn, int status, const std::string& message, unsigned long wsId)
{
    ServiceRoles::updateStatus(conn, "WEBSERVERS", "WS", status, message, wsId);
}

void WebServer::handleConfigureStatus(QvcpRequest& request, nlohmann::json& answer)
{
    ServiceRoles::handleConfigureStatus("WEBSERVERS", "WS", 3, 4, request, answer);
}

WebServer::WebServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
