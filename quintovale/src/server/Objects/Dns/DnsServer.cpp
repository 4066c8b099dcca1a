// The name server object: loading, its input rules and setters, its JSON
// form, the lists the templates and the REST API read, and the save with
// the assignment of the addresses it serves on.

#include "server/Objects/Dns/DnsServer.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/TsigKey.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>

namespace Objects {

namespace {

std::string nsColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

constexpr DbLog::Event kNsEnabledEvent = LogEvents::NS_ENABLED;
constexpr DbLog::Event kNsChangedEvent = LogEvents::NS_CHANGED;

// The hmac-sha256 of the TsigKey table: new keys of the panel's own name
// servers use it (a 32-byte secret), never the old hmac-md5 default.
constexpr TsigKey::Algo kNsTsigAlgo = 3;

} // namespace

DnsServer::DnsServer(Server& server, DB::Connection& conn, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    const uint64_t serverId = _server.getId();
    auto st = conn.prepare("SELECT * FROM NAMESERVERS WHERE NS_SERVERID=:1 AND NS_FOUND=1");
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(lang, "DnsServer", serverId);
    // The address query below needs the connection: the row's values are
    // taken first, then the statement goes.
    setValues(row, "");
    load(conn, row, lang);
}

DnsServer::DnsServer(Server& server, DB::Connection& conn, DB::Row* row, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    setValues(row, "");
    load(conn, row, lang);
}

DnsServer::DnsServer(std::shared_ptr<Server> server, DB::Connection& conn, DB::Row* row, const std::string& lang)
    : DbObject(_rules, lang), _keep(std::move(server)), _server(*_keep)
{
    declare();
    setValues(row, "");
    load(conn, row, lang);
}

DnsServer::~DnsServer() = default;

void DnsServer::declare()
{
    const char* const invalid = "Invalid input";
    _rules = {
        FormRules{"dnssec", TYPE_BOOL, nullptr, 0, invalid, &_dnssec, &DnsServer::dnssec, FormCheck::none(), {}},
        FormRules{"ips", TYPE_STRING, nullptr, FLAG_ARRAY, invalid, &_ips, &DnsServer::ips,
            FormCheck::regex(IpAddress::kPattern), {}},
        FormRules{"managed", TYPE_BOOL, "NS_MANAGED", 0, invalid, &_managed, &DnsServer::managed, FormCheck::none(), {}},
    };
}

void DnsServer::load(DB::Connection& conn, DB::Row* row, const std::string& lang)
{
    language = lang;
    _id = row->uint64("NS_ID");
    _name = nsColumn(row, "NS_NAME");
    _managed = row->uint32("NS_MANAGED") != 0;
    _version = nsColumn(row, "NS_VERSION");
    _packageVersion = nsColumn(row, "NS_PKGVERSION");
    _configVersion = row->int32("NS_CONFIGVERSION");
    _clientVersion = row->int32("NS_CLIENTVERSION");
    const uint32_t features = row->uint32("NS_FEATURES");
    const uint32_t flags = row->uint32("NS_FLAGS");
    _dnssecPolicyAvailable = (features & kFeatureDnssecPolicy) != 0;
    _dnssecPolicyActive = (flags & kFlagDnssecPolicy) != 0;
    // The switch is what the last save stored: the capability bit of
    // NS_FEATURES would turn a saved "off" back into "on" on every load.
    _dnssec = (flags & kFlagDnssec) != 0;

    _assignedIps.clear();
    auto st = conn.prepare("SELECT IPS.*, IF_NAME FROM (IPS LEFT JOIN INTERFACES ON (IP_INTERFACEID=IF_ID)), "
                           "NAMESERVERIPS WHERE IPS.IP_ID=NAMESERVERIPS.NI_IPID AND NAMESERVERIPS.NI_NAMESERVERID=:1 "
                           "AND IP_FOUND=1 ORDER BY IP_ID");
    st->bindUInt64(&_id);
    st->execute();
    while (DB::Row* r = st->fetchRow())
        _assignedIps.emplace_back(r, language);
    // The wanted list starts as the stored assignment: a change set that
    // leaves "ips" out (one switching DNSSEC, say) keeps the addresses
    // instead of leaving the name server with none to serve on.
    _ips.clear();
    for (const IpAddress& a : _assignedIps)
        _ips.push_back(a.getAddress());
}

std::unique_ptr<DnsServer> DnsServer::getById(DB::Connection& conn, unsigned long id, const std::string& lang)
{
    auto st = conn.prepare("SELECT * FROM NAMESERVERS WHERE NS_ID=:1");
    const uint64_t id64 = id;
    st->bindUInt64(&id64);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(lang, "DnsServer", id64);
    Server::Ptr server = Server::get(conn, static_cast<unsigned long>(row->uint64("NS_SERVERID")), "en");
    return std::make_unique<DnsServer>(std::move(server), conn, row, lang);
}

std::list<DnsServer> DnsServer::getList(DB::Connection& conn, const UserInfo& user)
{
    const std::string sql = std::string("SELECT NAMESERVERS.* FROM NAMESERVERS WHERE NS_FOUND=1 AND NS_MANAGED=1 AND "
                                        "NS_SERVERID IN (SELECT CP_OBJECTID FROM ") +
                            SqlParts::contractPermissionSet() + ") ORDER BY NS_ID";
    // Rows first: each object runs queries of its own on the connection.
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    {
        auto st = conn.prepare(sql.c_str());
        const uint32_t customer = user.getCustomerId();
        const uint32_t module = Rights::SERVER_USE.module(), objectType = Permissions::OBJ_SERVER,
                       permission = Rights::SERVER_USE.permission();
        const uint32_t userId = user.getUserId();
        st->bindUInt32(&customer);
        st->bindUInt32(&module);
        st->bindUInt32(&objectType);
        st->bindUInt32(&permission);
        st->bindUInt32(&userId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            rows.emplace_back(row->uint64("NS_ID"), row->uint64("NS_SERVERID"));
    }
    std::list<DnsServer> out;
    for (const auto& [nsId, serverId] : rows) {
        Server::Ptr server = Server::get(conn, static_cast<unsigned long>(serverId), user.getLanguage());
        auto st = conn.prepare("SELECT * FROM NAMESERVERS WHERE NS_ID=:1");
        st->bindUInt64(&nsId);
        st->execute();
        if (DB::Row* row = st->fetchRow())
            out.emplace_back(std::move(server), conn, row, user.getLanguage());
    }
    return out;
}

nlohmann::json DnsServer::getOtherIps(DB::Connection& conn) const
{
    nlohmann::json out = nlohmann::json::array();
    const uint64_t serverId = _server.getId();
    auto st = conn.prepare("SELECT IPS.*, IF_NAME, NI_IPID FROM (IPS LEFT JOIN INTERFACES ON (IP_INTERFACEID=IF_ID)) "
                           "LEFT JOIN NAMESERVERIPS ON (IP_ID = NI_IPID) WHERE IP_SERVERID=:1 AND IP_FOUND=1 AND "
                           "(NI_NAMESERVERID IS NULL OR NI_NAMESERVERID <> :2) ORDER BY IP_ID");
    st->bindUInt64(&serverId);
    st->bindUInt64(&_id);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json entry = static_cast<nlohmann::json>(IpAddress(row, language));
        entry["available"] = row->isNull("NI_IPID");
        out.push_back(std::move(entry));
    }
    return out;
}

DnsServer::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    nlohmann::json addresses = nlohmann::json::array();
    for (const IpAddress& a : _assignedIps)
        addresses.push_back(static_cast<nlohmann::json>(a));
    out["ips"] = std::move(addresses);
    out["name"] = _name;
    out["packageVersion"] = _packageVersion;
    out["version"] = _version;
    if (_managed) {
        out["services"] = _server.getServiceStatusJson(Server::ServiceStatus::DNS, language);
    } else {
        out.erase("ips");
        out.erase("dnssec");
    }
    return out;
}

void DnsServer::edit(const nlohmann::json& input)
{
    if (input.is_object() && input.contains("managed")) {
        const bool wanted = input["managed"].get<bool>();
        if (_managed && !wanted)
            throw InputException(std::string(tr("Disabling of this service not possible.")));
        if (!_managed && wanted) {
            _enableManagement = true;
            if (_dnssecPolicyAvailable)
                _dnssecPolicyActive = true;
        }
    }
    fromJson(input);
}

bool DnsServer::managed(bool value)
{
    if (value != _managed || markAllModified) {
        modified.emplace_back("managed");
        _managed = value;
    }
    return true;
}

bool DnsServer::dnssec(bool value)
{
    if (value != _dnssec || markAllModified) {
        modified.emplace_back("dnssec");
        _dnssec = value;
    }
    return true;
}

bool DnsServer::ips(const std::vector<std::string>& value)
{
    if (!set("ips", {}, _ips, value))
        return false;
    // The canonical text, so that "2001:DB8::1" and "2001:db8::1" are one
    // address when compared with the server's rows.
    for (std::string& element : _ips) {
        const std::string given = element;
        try {
            element = static_cast<std::string>(::IpAddress(given));
        } catch (const std::exception&) {
            setError("ips", std::vector<const char*>{}, std::string(tr("Invalid IP address:")) + " " + given);
            throw InputException(errors);
        }
    }
    return true;
}

void DnsServer::save(DB::Connection& conn, UserInfo& user)
{
    if (!_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    if (_id == 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "db id for DnsServer object is 0 (should never happen!)");
        throw NotAvailableException(tr("Selected DNS Server is not available!"));
    }
    const uint64_t serverId = _server.getId();
    const std::string hostId = _server.getHostId();

    ExtraValues extra;
    if (_enableManagement) {
        extra["NS_TSIG"] = Crypt::encrypt(static_cast<std::string>(TsigKey(kNsTsigAlgo)));
        extra["NS_TSIG_ALGO"] = static_cast<unsigned int>(kNsTsigAlgo);
        extra["NS_UPDATEKEYS"] = 1;
    }
    ++_configVersion;
    extra["NS_CONFIGVERSION"] = _configVersion;
    unsigned int flags = _dnssec ? kFlagDnssec : 0;
    if (_dnssecPolicyAvailable && _dnssecPolicyActive)
        flags += kFlagDnssecPolicy;
    extra["NS_FLAGS"] = flags;
    throwOnError();

    struct Candidate {
        uint64_t ipId;
        std::string address;
        uint64_t holder; // NS_ID of the name server holding it, 0 for none
    };
    std::vector<Candidate> candidates;
    {
        auto st =
            conn.prepare("SELECT IP_ID, IP_ADDRESS, NI_NAMESERVERID, NS_NAME FROM (IPS LEFT JOIN NAMESERVERIPS ON "
                         "(IP_ID = NI_IPID)) LEFT JOIN NAMESERVERS ON (NI_NAMESERVERID=NS_ID) WHERE "
                         "IP_SERVERID=:1 ORDER BY IP_ID");
        st->bindUInt64(&serverId);
        st->execute();
        while (DB::Row* r = st->fetchRow()) {
            if (r->isNull("IP_ADDRESS"))
                continue;
            candidates.push_back({r->uint64("IP_ID"), r->string("IP_ADDRESS"),
                r->isNull("NI_NAMESERVERID") ? 0 : r->uint64("NI_NAMESERVERID")});
        }
    }
    // An address the server does not have would be dropped without a word,
    // and the name server would serve on less than the caller saw accepted.
    for (const std::string& wanted : _ips) {
        if (std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.address == wanted; }))
            throw InputException(StringUtil::sprintf(tr("Unknown IP address '%s'"), wanted.c_str()));
    }

    updateRecord(conn, "NAMESERVERS", "NS_ID", _id, extra, false);

    const std::string data = _name + " (" + hostId + ")";
    if (_enableManagement) {
        Log::log(Log::INFO, 0, nullptr, 0, "Enabled DNS service management for server " + hostId);
        DbLog::log(conn, user, kNsEnabledEvent, DbLog::LEVEL_INFO, "Enabled DNS server management", data);
    } else {
        Log::log(Log::INFO, 0, nullptr, 0, "Updated DNS service settings for server " + hostId);
        DbLog::log(conn, user, kNsChangedEvent, DbLog::LEVEL_INFO, "Modified DNS server configuration", data);
    }

    for (const Candidate& c : candidates) {
        const bool wanted = std::find(_ips.begin(), _ips.end(), c.address) != _ips.end();
        if (wanted && c.holder == 0) {
            Log::logf(Log::INFO, 0, nullptr, 0, "Adding IP '%s' to nameserver", c.address.c_str());
            {
                auto st = conn.prepare("INSERT INTO NAMESERVERIPS (NI_NAMESERVERID, NI_IPID) VALUES (:1, :2)");
                st->bindUInt64(&_id);
                st->bindUInt64(&c.ipId);
                st->execute();
            }
            DbLog::log(conn, user, kNsChangedEvent, DbLog::LEVEL_INFO, "Added IP to nameserver", c.address);
            _assignedIps.emplace_back(conn, serverId, c.address, language);
        } else if (!wanted && c.holder == _id) {
            Log::logf(Log::INFO, 0, nullptr, 0, "Removing IP '%s' from nameserver", c.address.c_str());
            {
                auto st = conn.prepare("DELETE FROM NAMESERVERIPS WHERE NI_NAMESERVERID=:1 AND NI_IPID=:2");
                st->bindUInt64(&_id);
                st->bindUInt64(&c.ipId);
                st->execute();
            }
            DbLog::log(conn, user, kNsChangedEvent, DbLog::LEVEL_INFO, "Removed IP from nameserver", c.address);
            _assignedIps.erase(std::remove_if(_assignedIps.begin(), _assignedIps.end(),
                                   [&](const IpAddress& a) { return a.getAddress() == c.address; }),
                _assignedIps.end());
        }
    }

    if (_enableManagement) {
        Permissions::addCustomerPermission(conn, Rights::SERVER_DNS, Permissions::OBJ_SERVER,
            static_cast<uint32_t>(_id), user.getCustomerId(), false);
        _server.watchService("bind");
        std::lock_guard<std::mutex> lock(_server.mutex);
        if (!_server.hasDns || _server.markAllModified)
            _server.setModified("hasDns");
        _server.hasDns = true;
    }
    _enableManagement = false;
}

DnsServer::DnsServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
