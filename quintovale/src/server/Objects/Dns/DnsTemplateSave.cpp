// Saving a DNS template: the checks that span fields, the name servers the
// client named by identifier, the four secondary slots, the TSIG key of
// every pair of own name servers, the row, and the zone journal; and taking
// a name server out of a template before its server goes.

#include "server/Objects/Dns/DnsTemplate.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Dns/ExtDnsServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/TsigKey.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>

namespace Objects {

namespace {

constexpr DbLog::Event kDtAddedEvent = LogEvents::DNS_TEMPLATE_ADDED;
constexpr DbLog::Event kDtEditedEvent = LogEvents::DNS_TEMPLATE_EDITED;

// hmac-sha256 in the TsigKey table.
constexpr TsigKey::Algo kDtTsigAlgo = 3;

// The name server of a managed server by its host id, required to be one
// the user may choose for templates.
uint64_t dtChosenNameServer(DB::Connection& conn, UserInfo& user, const std::string& hostId, bool checkChoice)
{
    Server::Ptr server = Server::get(conn, hostId, "en");
    DnsServer ns(*server, conn, user.getLanguage());
    if (checkChoice) {
        const std::list<DnsServer> allowed = DnsServer::getList(conn, user);
        if (std::none_of(allowed.begin(), allowed.end(), [&](const DnsServer& a) { return a.getId() == ns.getId(); }))
            throw basic_Object::NotFoundException(user.getLanguage(), "DnsServer", hostId);
    }
    return ns.getId();
}

} // namespace

uint32_t DnsTemplate::tsigKeyNumber(uint64_t primaryId, uint64_t secondaryId)
{
    const std::string seed = StringUtil::sprintf("TSIG-Quintovale-%lu-%lu", static_cast<unsigned long>(primaryId),
        static_cast<unsigned long>(secondaryId));
    const std::vector<unsigned char> digest = Hash::hash(seed, Hash::MD5);
    return (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) | uint32_t(digest[3]);
}

void DnsTemplate::ensureTsigKey(DB::Connection& conn, uint64_t primaryId, uint64_t secondaryId)
{
    {
        auto st = conn.prepare("SELECT * FROM TSIGKEYS WHERE TK_MASTER_SRV=:1 AND TK_SLAVE_SRV=:2");
        st->bindUInt64(&primaryId);
        st->bindUInt64(&secondaryId);
        st->execute();
        // A stored key of any algorithm (hmac-md5 of older installations
        // included) keeps working: both name servers know it.
        if (st->fetchRow())
            return;
    }
    const std::string secret = TsigKey(kDtTsigAlgo);
    uint32_t number = tsigKeyNumber(primaryId, secondaryId);
    std::string keyName;
    for (;;) {
        keyName = StringUtil::sprintf("QV-%08x", number);
        auto st = conn.prepare("SELECT TK_NAME FROM TSIGKEYS WHERE TK_NAME=:1");
        st->bindString(keyName.c_str());
        st->execute();
        if (!st->fetchRow())
            break;
        ++number;
    }
    {
        auto st = conn.prepare("INSERT INTO TSIGKEYS (TK_MASTER_SRV, TK_SLAVE_SRV, TK_KEY, TK_ALGO, TK_NAME) VALUES "
                               "(:1, :2, :3, 3, :4)");
        const std::string stored = Crypt::encrypt(secret);
        st->bindUInt64(&primaryId);
        st->bindUInt64(&secondaryId);
        st->bindString(stored.c_str());
        st->bindString(keyName.c_str());
        st->execute();
    }
    for (uint64_t ns : {primaryId, secondaryId}) {
        auto st = conn.prepare("UPDATE NAMESERVERS SET NS_UPDATEKEYS=1 WHERE NS_ID=:1");
        st->bindUInt64(&ns);
        st->execute();
    }
}

void DnsTemplate::save(DB::Connection& conn, UserInfo& user)
{
    if (_id != 0 && !_domainCountLoaded)
        throw std::runtime_error(tr("DNS template needs valid domaincount for editing"));
    if (_domainCount != 0 && !srvCfgUsable()) {
        Log::logf(Log::ERR, 0, nullptr, 0,
            "DNS Template can't be saved. It would be unusable as not enough secondaries exist or primary is missing. "
            "But it is in use by %lu Domains",
            static_cast<unsigned long>(_domainCount));
        // The caller (an API client removing a server, too) reads no log:
        // the answer names the template and what it would lack.
        const char* lacks = _primaryId.empty()     ? tr("no primary name server would be left")
                            : _secondaries.empty() ? tr("no secondary name server would be left")
                                                   : tr("a second secondary name server is needed for the hidden "
                                                        "primary");
        throw InputException(StringUtil::sprintf(
            tr("Template would be unusable but is currently in use: %s in the DNS template '%s' (zones using it: "
               "%lu)"),
            lacks, _name.substr(0, 100).c_str(), static_cast<unsigned long>(_domainCount)));
    }
    std::unique_ptr<DnsTemplate> stored;
    if (_id != 0)
        stored = std::make_unique<DnsTemplate>(conn, static_cast<unsigned long>(_id), language);

    const uint32_t customer = user.getCustomerId();
    if (isModified("name")) {
        std::string sql = "SELECT DT_ID FROM DNSTEMPLATES WHERE DT_NAME=:1 AND DT_CUSTOMERID=:2";
        if (_id != 0)
            sql += " AND DT_ID<>:3";
        auto st = conn.prepare(sql.c_str());
        st->bindString(_name.c_str());
        st->bindUInt32(&customer);
        if (_id != 0)
            st->bindUInt64(&_id);
        st->execute();
        if (st->fetchRow())
            throw ObjectExistsException(tr("A DNS template with this name already exists"));
    }

    ExtraValues extra;
    if (!_primaryId.empty()) {
        const uint64_t ns = dtChosenNameServer(conn, user, _primaryId, _id == 0 || isModified("primary_id"));
        if (ns != _primaryServerId) {
            extra["DT_PRISRV"] = static_cast<unsigned long>(ns);
            _primaryServerId = ns;
        }
    } else if (_primaryServerId == 0) {
        // The primary was taken out (its server went): nothing to point at.
        extra["DT_PRISRV"] = static_cast<const char*>(nullptr);
    }

    // The checks across entries first, all of them: a refused save must
    // not have resolved, keyed and flagged name servers on the way.
    std::vector<SecondaryServer*> entries;
    for (const std::shared_ptr<basic_Object>& element : _secondaries)
        entries.push_back(static_cast<SecondaryServer*>(element.get()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const SecondaryServer* entry = entries[i];
        nlohmann::json entryErrors = nlohmann::json::object();
        if (entry->getName() == _primaryName)
            entryErrors["name"] = tr("This name is already in use with the primary server.");
        if (!entry->isExternal() && entry->getIdText() == _primaryId)
            entryErrors["id"] = tr("This server is already selected as primary server.");
        for (size_t j = 0; j < i; ++j) {
            const SecondaryServer* other = entries[j];
            if (other->getName() == entry->getName())
                entryErrors["name"] = tr("This name is already in use with another secondary server.");
            if (other->getIdText() == entry->getIdText() && other->isExternal() == entry->isExternal())
                entryErrors["id"] = tr("This server is already selected with another secondary server.");
        }
        if (!entryErrors.empty())
            errors["secondaries"][i] = std::move(entryErrors);
    }
    // No zone can be bound to an unusable template: a client's save of one
    // is refused with what it lacks, instead of a template that every zone
    // later refuses with a bare "Invalid input". A single server's provider
    // names an external secondary (a secondary service, or its own host
    // under a second name). Letting go of a removed server may still leave
    // an unused template unusable.
    if (!_lettingGoOfServer && !_primaryId.empty()) {
        if (_primaryHidden && entries.size() < 2)
            setError("primary_hidden", std::vector<const char*>{"primary", "hidden"},
                tr("A hidden primary server needs at least two secondary servers."));
        else if (entries.empty())
            setError("secondaries", std::vector<const char*>{},
                tr("A DNS template needs at least one secondary server: one of the own name servers or an external "
                   "one."));
    }
    throwOnError();

    // Slots 1 to 4 from the first four entries; more are not stored.
    unsigned lastFilled = 0;
    for (SecondaryServer* entry : entries) {
        if (lastFilled == 4)
            break;
        if (entry->serverId == 0) {
            if (entry->isExternal())
                entry->serverId = ExtDnsServer(conn, user, entry->getIdText()).getId();
            else
                entry->serverId = dtChosenNameServer(conn, user, entry->getIdText(), true);
        }
        const std::string prefix = "DT_SEC" + std::to_string(++lastFilled);
        extra[prefix + "TYPE"] = entry->isExternal() ? 1u : 0u;
        extra[prefix + "SRV"] = static_cast<unsigned long>(entry->serverId);
        extra[prefix + "NAME"] = entry->getName();
        extra[prefix + "TTL"] = static_cast<unsigned long>(entry->getTtl());
        if (!entry->isExternal() && _primaryServerId != 0)
            ensureTsigKey(conn, _primaryServerId, entry->serverId);
    }
    throwOnError();
    for (unsigned n = lastFilled + 1; n <= 4; ++n) {
        const std::string prefix = "DT_SEC" + std::to_string(n);
        extra[prefix + "SRV"] = static_cast<const char*>(nullptr);
        extra[prefix + "NAME"] = static_cast<const char*>(nullptr);
        extra[prefix + "TTL"] = 0u;
        extra[prefix + "TYPE"] = 0u;
    }
    _usable = srvCfgUsable();
    extra["DT_STATUS"] = _usable ? 1u : 0u;

    if (_id == 0) {
        extra["DT_CUSTOMERID"] = static_cast<unsigned int>(customer);
        _id = addRecord(conn, "DNSTEMPLATES", extra, true, false);
        DB::logfCommitted(conn, Log::INFO, "DNS template '%s' successfully added.", _name.c_str());
        DbLog::log(conn, user, kDtAddedEvent, DbLog::LEVEL_INFO, "DNS template added", _name);
    } else {
        updateRecord(conn, "DNSTEMPLATES", "DT_ID", _id, extra, false);
        DB::logfCommitted(conn, Log::INFO, "DNS template '%s' successfully edited.", _name.c_str());
        DbLog::log(conn, user, kDtEditedEvent, DbLog::LEVEL_INFO, "DNS template edited", _name);
    }
    addDnsLogEntries(conn, std::move(stored));
}

void DnsTemplate::removeServer(DB::Connection& conn, const DnsServer& nameServer)
{
    _lettingGoOfServer = true;
    const uint64_t nsId = nameServer.getId();
    if (nsId == _primaryServerId) {
        uint64_t used = 0;
        {
            auto st = conn.prepare("SELECT COUNT(*) + (SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_DNSSETID=:1) "
                                   "AS USED FROM DOMAINS WHERE D_DNSSETID=:1");
            st->bindUInt64(&_id);
            st->execute();
            DB::Row* row = st->fetchRow();
            if (!row)
                throw std::runtime_error(tr("No rowcount found in result"));
            used = row->uint64("USED");
        }
        if (used != 0)
            throw InputException(StringUtil::sprintf(
                tr("Primary DNS server can't be removed as DNS Template is in use: it is the primary of the DNS "
                   "template '%s' (zones and contracts using it: %lu)"),
                _name.substr(0, 100).c_str(), static_cast<unsigned long>(used)));
        // Unused: the template stays, without a primary, and unusable until
        // one is chosen again.
        _primaryId.clear();
        _primaryName.clear();
        _primaryTtl = 0;
        _primaryHidden = false;
        _primaryServerId = 0;
        _usable = false;
        for (const char* field : {"primary_name", "primary_ttl", "primary_hidden"})
            modified.emplace_back(field);
    }
    _secondaries.remove_if([&](const std::shared_ptr<basic_Object>& element) {
        const auto* entry = static_cast<const SecondaryServer*>(element.get());
        return !entry->isExternal() && entry->serverId == nsId;
    });
}

} // namespace Objects
