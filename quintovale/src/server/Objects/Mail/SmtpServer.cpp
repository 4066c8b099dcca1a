#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Mail/MailFilters.h"

#include "server/Dns/Dane.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Core/AgentTexts.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>

namespace Objects {

namespace {

std::string smtpColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

constexpr DbLog::Event kSmtpEnabledEvent = LogEvents::SMTP_ENABLED;
constexpr DbLog::Event kSmtpChangedEvent = LogEvents::SMTP_CHANGED;

} // namespace

SmtpServer::SmtpServer(Server& server, DB::Connection& db, const std::string& lang)
    : DbObject(_rules, lang), _server(server)
{
    declare();
    load(db);
}

SmtpServer::SmtpServer(DB::Connection& db, uint64_t serverId, const std::string& lang)
    : DbObject(_rules, lang), _keep(Server::get(db, static_cast<unsigned long>(serverId), lang)), _server(*_keep)
{
    declare();
    load(db);
}

SmtpServer::~SmtpServer() = default;

void SmtpServer::load(DB::Connection& db)
{
    const uint64_t serverId = _server.getId();
    {
        auto st = db.prepare(
            "SELECT MAILSERVERS.*, IPS_OUTV4.IP_ADDRESS V4_OUT, IPS_OUTV6.IP_ADDRESS V6_OUT FROM MAILSERVERS LEFT JOIN "
            "IPS IPS_OUTV4 ON IPS_OUTV4.IP_ID=MS_OUTBOUND_IPV4 LEFT JOIN IPS IPS_OUTV6 ON "
            "IPS_OUTV6.IP_ID=MS_OUTBOUND_IPV6 "
            "WHERE MS_SERVERID=:1 AND (MS_FOUND=1 OR MS_MANAGED=1) ORDER BY MS_FOUND DESC, MS_MANAGED DESC LIMIT 0,1");
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw NotFoundException(language, "SmtpServer", serverId);
        setValues(row, "");
        _id = row->uint64("MS_ID");
        _type = row->int32("MS_TYPE");
        _name = smtpColumn(row, "MS_NAME");
        _configPath = smtpColumn(row, "MS_CONFIGPATH");
        _version = smtpColumn(row, "MS_VERSION");
        _packageVersion = smtpColumn(row, "MS_PKGVERSION");
        _found = row->uint32("MS_FOUND") != 0;
        _configVersion = row->uint64("MS_CONFIGVERSION");
        _clientVersion = row->uint64("MS_CLIENTVERSION");
        _managed = row->uint32("MS_MANAGED") != 0;
        _refused = row->uint32("MS_STATUS") == kStatusRefused;
        _refusal = smtpColumn(row, "MS_STATUSMSG");

        loadFilters(row);

        _allowlistsEnabled = row->uint32("MS_CFG_USE_DNSWL") != 0;
        if (!row->isNull("MS_DNSWL"))
            _allowlists = StringUtil::split<std::vector<std::string>>(row->string("MS_DNSWL"), ",", true, false);
        _denylistsEnabled = row->uint32("MS_CFG_USE_DNSBL") != 0;
        if (!row->isNull("MS_DNSBL"))
            _denylists = StringUtil::split<std::vector<std::string>>(row->string("MS_DNSBL"), ",", true, false);

        _tlsEnabled = !row->isNull("MS_SSLCERT");
        if (_tlsEnabled) {
            _tlsCertificateId = row->uint64("MS_SSLCERT");
            const uint32_t mode = row->uint32("MS_SSLMODE");
            _tlsSmtps = (mode & 2) != 0;
            _tlsForce = (mode & 4) != 0;
            _tlsCiphers = (mode & 8) ? "strong" : "compatible";
        }

        switch (row->uint32("MS_INBOUND_IPS")) {
        case 1:
            _inboundMode = "allv4";
            break;
        case 2:
            _inboundMode = "allv6";
            break;
        case 3:
            _inboundMode = "selected";
            break;
        default:
            _inboundMode = "all";
        }

        if (row->isNull("MS_OUTBOUND_IPV4") || row->isNull("V4_OUT"))
            _outboundV4 = "default";
        else
            _outboundV4 = row->string("V4_OUT");
        if (row->uint32("MS_DISABLE_IPV6") == 1)
            _outboundV6 = "disabled";
        else if (row->isNull("MS_OUTBOUND_IPV6") || row->isNull("V6_OUT"))
            _outboundV6 = "default";
        else
            _outboundV6 = row->string("V6_OUT");

        _differingMxEnabled = !_mx1Host.empty();
    }

    // The certificate in the object's language: a stored id without its row
    // is a broken reference the caller hears of.
    if (_tlsEnabled)
        _tlsCertificate = std::make_unique<TlsCert>(db, _tlsCertificateId, language);

    if (_inboundMode == "selected") {
        auto st = db.prepare("SELECT IPS.* FROM IPS LEFT JOIN MAILSERVERIPS ON (IP_ID = MI_IPID) WHERE "
                             "MI_MAILSERVERID=:1 ORDER BY IP_ID");
        st->bindUInt64(&_id);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            if (row->isNull("IP_ADDRESS"))
                continue;
            _inboundAddresses.emplace_back(row->string("IP_ADDRESS"));
            _inboundIps.emplace_back(row, language);
        }
    }
    auto outbound = [&](const std::string& text) -> std::unique_ptr<IpAddress> {
        if (text.empty() || text == "default" || text == "disabled")
            return nullptr;
        try {
            return std::make_unique<IpAddress>(db, serverId, text, language);
        } catch (const NotFoundException&) {
            return nullptr;
        }
    };
    _outboundV4Ip = outbound(_outboundV4);
    _outboundV6Ip = outbound(_outboundV6);

    auto st = db.prepare("SELECT * FROM SERVICEFEATURES WHERE SF_SERVICE=2 AND SF_SERVERID=:1");
    st->bindUInt64(&_id);
    st->execute();
    const std::vector<MailFilter>& table = mailFilters();
    while (DB::Row* row = st->fetchRow()) {
        const std::string feature = smtpColumn(row, "SF_FEATURE");
        const bool found = row->uint32("SF_FOUND") != 0;
        for (size_t i = 0; i < table.size(); ++i) {
            // A daemon no longer reported leaves its switch off; Postfix's
            // own capability keeps the switch asked for, so that the save
            // can refuse it while the capability is missing.
            if (!table[i].feature || feature != table[i].feature || (table[i].software && !found))
                continue;
            FilterState& state = _filters[i];
            state.enabled = row->uint32("SF_ENABLED") != 0;
            if (table[i].software) {
                state.name = smtpColumn(row, "SF_SOFTWARE");
                state.version = smtpColumn(row, "SF_VERSION");
            }
            state.found = found && (!table[i].software || !state.name.empty());
        }
    }
}

void SmtpServer::loadFilters(DB::Row* row)
{
    const std::vector<MailFilter>& table = mailFilters();
    for (size_t i = 0; i < table.size(); ++i) {
        if (!table[i].softwareColumns)
            continue;
        const std::string prefix = table[i].softwareColumns;
        const uint32_t software = row->uint32((prefix + "_SOFTWARE").c_str());
        if (software == 0)
            continue;
        FilterState& state = _filters[i];
        state.found = true;
        // The column numbers the software; 1 is the one the agent knows.
        if (software == 1)
            state.name = table[i].software;
        state.version = smtpColumn(row, (prefix + "_VERSION").c_str());
    }
}

const SmtpServer::FilterState& SmtpServer::filter(const char* key) const
{
    const std::vector<MailFilter>& table = mailFilters();
    for (size_t i = 0; i < table.size(); ++i)
        if (std::string_view(table[i].key) == key)
            return _filters.at(i);
    throw std::logic_error(std::string("no mail filter ") + key);
}

std::string SmtpServer::getServerName() const
{
    if (!_hostname.empty())
        return _hostname;
    std::lock_guard<std::mutex> lock(_server.mutex);
    return _server.hostname.empty() ? _server.hostId : _server.hostname;
}

void SmtpServer::edit(const nlohmann::json& changes)
{
    if (changes.is_object() && changes.contains("managed") && changes["managed"].is_boolean()) {
        const bool wanted = changes["managed"].get<bool>();
        if (_managed && !wanted)
            setError("managed", std::vector<const char*>{}, tr("Disabling of this service not possible."));
        if (!_managed && wanted) {
            _enableManagement = true;
            if (!changes.contains("defaultSpfRecord"))
                set("defaultSpfRecord", {}, _defaultSpfRecord, std::string("v=spf1 a mx ~all"));
        }
    }
    fromJson(changes, JSON_PARTIAL);
}

void SmtpServer::save(DB::Connection& db, UserInfo& user, AgentOutbox::Waiter* waiter)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(db, user);
    // Read again after the COMMIT: what goes out is what the rows hold.
    AgentOutbox::offer(tx, db, _server.getId(), waiter,
        [lang = language](Server& server, DB::Connection& conn, unsigned taskId) {
            return SmtpServer(server, conn, lang).updateConfig(conn, taskId);
        });
    tx.commit();
}

void SmtpServer::store(DB::Connection& db, UserInfo& user)
{
    if (_inboundMode == "selected" && _inboundAddresses.empty())
        setError("addresses", std::vector<const char*>{"ips", "inbound", "addresses"}, tr("Missing input"));
    if (!_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    if (_id == 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "db id for SmtpServer object is 0 (should never happen!)");
        throw std::runtime_error("Selected SMTP Server is not available!");
    }
    const uint64_t serverId = _server.getId();
    const std::string hostId = _server.getHostId();
    ExtraValues extra;

    if (isModified("differingMx_enabled")) {
        if (!_differingMxEnabled) {
            for (const char* column : {"MS_MX1_PRIO", "MS_MX1_HOSTNAME", "MS_MX2_PRIO", "MS_MX2_HOSTNAME"})
                extra[column] = static_cast<const char*>(nullptr);
        } else {
            if (_mx1Host.empty())
                setError("host", std::vector<const char*>{"differingMx", "mx1", "host"}, tr("Missing input"));
            if (_mx1Prio == 0)
                setError("prio", std::vector<const char*>{"differingMx", "mx1", "prio"}, tr("Missing input"));
            if (!_mx2Host.empty() && _mx2Prio == 0)
                setError("prio", std::vector<const char*>{"differingMx", "mx2", "prio"}, tr("Missing input"));
        }
    }

    // A filter switched on where the agent has reported nothing to apply it
    // (no signer, no rewriting daemon, a Postfix without its DANE client)
    // would be stored as off, or kept while the host went on as before,
    // and answered as done: it is refused instead.
    const std::vector<MailFilter>& filters = mailFilters();
    for (size_t i = 0; i < filters.size(); ++i)
        if (filters[i].unavailable && isModified(filters[i].field) && _filters[i].enabled && !_filters[i].found)
            setError("enabled", std::vector<const char*>{filters[i].key, "enabled"}, tr(filters[i].unavailable));

    static const char* const kModes[] = {"all", "allv4", "allv6", "selected"};
    unsigned inboundCode = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (_inboundMode == kModes[i])
            inboundCode = i;
    extra["MS_INBOUND_IPS"] = inboundCode;
    if (inboundCode == 3 && !hasErrors()) {
        struct Candidate {
            uint64_t ipId;
            std::string address;
            bool assigned;
            uint64_t mailServerId;
        };
        std::vector<Candidate> candidates;
        {
            auto st = db.prepare("SELECT IP_ID, IP_FOUND, IP_ADDRESS, MI_MAILSERVERID FROM IPS LEFT JOIN MAILSERVERIPS "
                                 "ON (IP_ID = MI_IPID) WHERE IP_SERVERID=:1");
            st->bindUInt64(&serverId);
            st->execute();
            while (DB::Row* r = st->fetchRow())
                candidates.push_back({r->uint64("IP_ID"), smtpColumn(r, "IP_ADDRESS"), !r->isNull("MI_MAILSERVERID"),
                    r->isNull("MI_MAILSERVERID") ? 0 : r->uint64("MI_MAILSERVERID")});
        }
        // An address the server does not have would be left out without a
        // word, and the service would listen on less than the caller saw
        // accepted.
        for (const std::string& wanted : _inboundAddresses) {
            const bool known = std::any_of(
                candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.address == wanted; });
            if (!known)
                throw InputException(StringUtil::sprintf(tr("Unknown IP address '%s'"), wanted.c_str()));
        }
        for (const Candidate& c : candidates) {
            const bool wanted =
                std::find(_inboundAddresses.begin(), _inboundAddresses.end(), c.address) != _inboundAddresses.end();
            if (wanted && !c.assigned) {
                Log::logf(Log::INFO, 0, nullptr, 0, "Adding IP '%s' to mail server", c.address.c_str());
                auto st = db.prepare("INSERT INTO MAILSERVERIPS (MI_MAILSERVERID, MI_IPID) VALUES (:1, :2)");
                st->bindUInt64(&_id);
                st->bindUInt64(&c.ipId);
                st->execute();
                st.reset();
                DbLog::log(db, user, kSmtpChangedEvent, DbLog::LEVEL_INFO, "Added IP to SMTP server", c.address);
            } else if (!wanted && c.assigned && c.mailServerId == _id) {
                Log::logf(Log::INFO, 0, nullptr, 0, "Removing IP '%s' from mail server", c.address.c_str());
                auto st = db.prepare("DELETE FROM MAILSERVERIPS WHERE MI_MAILSERVERID=:1 AND MI_IPID=:2");
                st->bindUInt64(&_id);
                st->bindUInt64(&c.ipId);
                st->execute();
                st.reset();
                DbLog::log(db, user, kSmtpChangedEvent, DbLog::LEVEL_INFO, "Removed IP from mail server", c.address);
            }
        }
    }

    storeFilters(db);

    // A certificate for a service whose TLS stays off would be dropped
    // unseen: the caller hears why instead.
    if (!_tlsEnabled && _tlsCertificateGiven) {
        setError("certificate", std::vector<const char*>{"tls", "certificate"}, tr("TLS is not enabled"));
        throw InputException(errors);
    }
    if (_tlsEnabled) {
        if (_tlsCertificateId == 0) {
            setError("certificate", std::vector<const char*>{"tls", "certificate"}, tr("Invalid input"));
            throw InputException(errors);
        }
        _tlsCertificate = std::make_unique<TlsCert>(db, user, _tlsCertificateId, false);
        unsigned mode = 1;
        if (_tlsSmtps)
            mode += 2;
        if (_tlsForce)
            mode += 4;
        if (_tlsCiphers == "strong")
            mode += 8;
        extra["MS_SSLCERT"] = static_cast<unsigned long>(_tlsCertificateId);
        extra["MS_SSLMODE"] = mode;
    } else {
        extra["MS_SSLCERT"] = static_cast<const char*>(nullptr);
    }

    auto addressId = [&](const std::string& address, const char* message) -> unsigned long {
        auto st = db.prepare("SELECT IP_ID FROM IPS WHERE IP_ADDRESS=:1 AND IP_SERVERID=:2 AND IP_FOUND=1");
        st->bindString(address.c_str());
        st->bindUInt64(&serverId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw InputException(I18n::gettext(user.getLanguage(), message));
        return static_cast<unsigned long>(row->uint64("IP_ID"));
    };
    if (_outboundV4 == "default")
        extra["MS_OUTBOUND_IPV4"] = static_cast<const char*>(nullptr);
    else
        extra["MS_OUTBOUND_IPV4"] = addressId(_outboundV4, "Invalid IPv4 outbound IP submitted!");
    if (_outboundV6 == "disabled") {
        extra["MS_DISABLE_IPV6"] = 1u;
        extra["MS_OUTBOUND_IPV6"] = static_cast<const char*>(nullptr);
    } else if (_outboundV6 == "default") {
        extra["MS_DISABLE_IPV6"] = 0u;
        extra["MS_OUTBOUND_IPV6"] = static_cast<const char*>(nullptr);
    } else {
        extra["MS_DISABLE_IPV6"] = 0u;
        extra["MS_OUTBOUND_IPV6"] = addressId(_outboundV6, "Invalid IPv6 outbound IP submitted!");
    }

    const auto joined = [](const std::vector<std::string>& list) -> SqlFactory::Value {
        if (list.empty())
            return static_cast<const char*>(nullptr);
        return StringUtil::join(list.begin(), list.end(), ",");
    };
    extra["MS_DNSWL"] = joined(_allowlists);
    extra["MS_DNSBL"] = joined(_denylists);

    ++_configVersion;
    extra["MS_CONFIGVERSION"] = static_cast<unsigned long>(_configVersion);

    throwOnError();
    updateRecord(db, "MAILSERVERS", "MS_ID", _id, extra, false);

    const std::string data = _name + " (" + hostId + ")";
    if (_enableManagement) {
        Log::log(Log::INFO, 0, nullptr, 0, "Enabled SMTP service management for server " + hostId);
        DbLog::log(db, user, kSmtpEnabledEvent, DbLog::LEVEL_INFO, "Enabled SMTP server management", data);
    } else {
        Log::log(Log::INFO, 0, nullptr, 0, "Updated SMTP service settings for server " + hostId);
        DbLog::log(db, user, kSmtpChangedEvent, DbLog::LEVEL_INFO, "Modified SMTP server configuration", data);
    }

    static const char* const kMxFields[] = {"hostname", "differingMx_enabled", "differingMx_mx1_host",
        "differingMx_mx1_prio", "differingMx_mx2_host", "differingMx_mx2_prio"};
    if (std::any_of(std::begin(kMxFields), std::end(kMxFields), [&](const char* f) { return isModified(f); })) {
        std::vector<uint64_t> hosts;
        {
            auto st = db.prepare("SELECT DISTINCT SD_ID FROM SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE "
                                 "SD_MAILSERVERID=:1 AND SD_DOMAINID=D_ID AND D_DNSSETID > 0 AND D_CONTRACTID=HC_ID "
                                 "AND HC_DELETED=0");
            st->bindUInt64(&_id);
            st->execute();
            while (DB::Row* r = st->fetchRow())
                hosts.push_back(r->uint64("SD_ID"));
        }
        for (uint64_t host : hosts)
            if (DnsLog::subdomainUpdate(db, static_cast<unsigned long>(host), 15))
                _dnsChanged = true;
    }

    // The TLSA record follows the host name, the certificate and the
    // switch of what was just stored.
    if (Dane::sync(db))
        _dnsChanged = true;

    if (_enableManagement) {
        _server.watchService("postfix");
        _server.watchService("qvlogparse");
        {
            std::lock_guard<std::mutex> lock(_server.mutex);
            _server.hasMail = true;
            _server.setModified("hasMail");
        }
    }
    watchFilters();
    _enableManagement = false;
    reloadIps(db);
}

// The switches kept as feature rows: only what the agent has found
// switches; a daemon it no longer reports is stored off.
void SmtpServer::storeFilters(DB::Connection& db)
{
    const std::vector<MailFilter>& table = mailFilters();
    for (size_t i = 0; i < table.size(); ++i) {
        if (!table[i].feature)
            continue;
        if (table[i].software && !_filters[i].found)
            _filters[i].enabled = false;
        auto st = db.prepare("UPDATE SERVICEFEATURES SET SF_ENABLED=:1 WHERE SF_SERVICE=2 AND SF_SERVERID=:2 AND "
                             "SF_FEATURE=:3 AND SF_FOUND=1");
        const uint32_t on = _filters[i].enabled ? 1 : 0;
        st->bindUInt32(&on);
        st->bindUInt64(&_id);
        st->bindString(table[i].feature);
        st->execute();
    }
}

void SmtpServer::watchFilters()
{
    const std::vector<MailFilter>& table = mailFilters();
    for (size_t i = 0; i < table.size(); ++i) {
        const bool on = _filters[i].enabled;
        const bool changed = isModified(table[i].field);
        for (const MailFilterUnit& unit : table[i].units) {
            if (on && (_enableManagement || changed))
                _server.watchService(unit.key);
            else if (!on && changed)
                _server.unwatchService(unit.key);
        }
    }
}

void SmtpServer::reloadIps(DB::Connection& db)
{
    const uint64_t serverId = _server.getId();
    _inboundIps.clear();
    for (const std::string& address : _inboundAddresses)
        _inboundIps.emplace_back(db, serverId, address, language);
    _outboundV4Ip.reset();
    _outboundV6Ip.reset();
    if (_outboundV4 != "default")
        _outboundV4Ip = std::make_unique<IpAddress>(db, serverId, _outboundV4, language);
    if (_outboundV6 != "default" && _outboundV6 != "disabled")
        _outboundV6Ip = std::make_unique<IpAddress>(db, serverId, _outboundV6, language);
}

SmtpServer::operator nlohmann::json() const
{
    nlohmann::json out = nlohmann::json::object();
    if (_managed) {
        out = toJson(_rules, {});
        const std::vector<MailFilter>& filters = mailFilters();
        for (size_t i = 0; i < filters.size(); ++i) {
            const FilterState& s = _filters[i];
            if (!filters[i].group || s.name.empty())
                continue;
            out[filters[i].key]["name"] = s.name;
            if (!s.version.empty())
                out[filters[i].key]["version"] = s.version;
        }
        out["services"] = _server.getServiceStatusJson(Server::ServiceStatus::SMTP, language);
        // The switches above are what was asked for. The host has them only
        // once it took that configuration; after a refusal it runs the one
        // before, whose switches the panel does not keep, so no filter then
        // reads as working.
        const bool pending = _clientVersion != _configVersion;
        out["pending"] = pending;
        if (_refused)
            out["error"] = AgentTexts::translate(language, _refusal);
        for (const MailFilter& filter : filters) {
            if (!filter.group)
                continue;
            nlohmann::json& group = out[filter.key];
            const bool asked = group.is_object() && group.value("enabled", false);
            group["active"] = asked && !pending && !_refused;
        }
        if (_tlsEnabled && _tlsCertificate)
            out["tls"]["certificate"] = _tlsCertificate->compactJson();
        else
            out.erase("tls");
        nlohmann::json& mx = out["differingMx"];
        if (!_differingMxEnabled) {
            mx.erase("mx1");
            mx.erase("mx2");
        } else if (!mx.contains("mx2") || !mx["mx2"].is_object() || !mx["mx2"].contains("host") ||
                   mx["mx2"]["host"].is_null()) {
            mx.erase("mx2");
        }
        nlohmann::json& inbound = out["ips"]["inbound"];
        if (_inboundMode != "selected") {
            inbound.erase("addresses");
        } else {
            nlohmann::json addresses = nlohmann::json::array();
            for (const IpAddress& a : _inboundIps)
                addresses.push_back(static_cast<nlohmann::json>(a));
            inbound["addresses"] = std::move(addresses);
        }
        nlohmann::json& outbound = out["ips"]["outbound"];
        outbound["v4"] = _outboundV4Ip ? static_cast<nlohmann::json>(*_outboundV4Ip) : nlohmann::json(_outboundV4);
        outbound["v6"] = _outboundV6Ip ? static_cast<nlohmann::json>(*_outboundV6Ip) : nlohmann::json(_outboundV6);
    }
    if (!_packageVersion.empty())
        out["packageVersion"] = _packageVersion;
    if (!_version.empty())
        out["version"] = _version;
    if (!_configPath.empty())
        out["config"] = _configPath;
    if (!_name.empty())
        out["name"] = _name;
    out["managed"] = _managed;
    return out;
}

} // namespace Objects
