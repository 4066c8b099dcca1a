#include "server/Objects/Dns/ExtDnsServer.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/TsigKey.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

// Every pattern ends in \z, not $: "$" also matches before a final line
// feed, and these values end up in the name servers' configuration.
const char* const kExtHostPattern =
    "^(?=.{1,255}\\z)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}"
    "[0-9A-Za-z])?)*\\z";
const char* const kExtIpPattern =
    "^(((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|(([0-9a-fA-F]{1,4}:)"
    "{7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,5}"
    "(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]"
    "{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:"
    "[0-9a-fA-F]{1,4}){1,7}|:)|fe80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|"
    "(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}:){1,4}:((25"
    "[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])))\\z";
const char* const kExtAlgorithmPattern = "^hmac-md5|hmac-sha1|hmac-sha256|hmac-sha384|hmac-sha512\\z";
// A key name is written into the name servers' configuration as a quoted
// name: letters, digits, ".", "-" and "_" only, so that no quote, brace,
// semicolon or blank can end the statement it stands in.
const char* const kExtKeyNamePattern = "^(?=.{1,255}\\z)[A-Za-z0-9._-]+\\z";
const char* const kExtKeyPattern = "^([a-zA-Z0-9+/=]{24,90})?\\z";
const char* const kExtBad = "Invalid input";

constexpr uint32_t kAuthTsig = 2;

// The usage counts of one entry: templates that name it in a secondary
// slot as an external server, and the zones made from those templates.
const char* const kExtCounts =
    "(SELECT COUNT(DT_ID) FROM DNSTEMPLATES WHERE (DT_SEC1TYPE=1 AND DT_SEC1SRV=ENS_ID) OR (DT_SEC2TYPE=1 AND "
    "DT_SEC2SRV=ENS_ID) OR (DT_SEC3TYPE=1 AND DT_SEC3SRV=ENS_ID) OR (DT_SEC4TYPE=1 AND DT_SEC4SRV=ENS_ID)) AS "
    "TMPLCOUNT, (SELECT COUNT(D_ID) FROM DNSTEMPLATES, DOMAINS WHERE DT_ID=D_DNSSETID AND ((DT_SEC1TYPE=1 AND "
    "DT_SEC1SRV=ENS_ID) OR (DT_SEC2TYPE=1 AND DT_SEC2SRV=ENS_ID) OR (DT_SEC3TYPE=1 AND DT_SEC3SRV=ENS_ID) OR "
    "(DT_SEC4TYPE=1 AND DT_SEC4SRV=ENS_ID))) AS ZONECOUNT";

const TsigKey::Algorithm* extAlgorithmByName(const std::string& name)
{
    return TsigKey::byName(name);
}

} // namespace

void ExtDnsServer::declare()
{
    _rules = {
        {"name", TYPE_STRING, "ENS_NAME", FLAG_REQUIRED, kExtBad, &_name, &ExtDnsServer::name,
         FormCheck::regex(kExtHostPattern), {}},
        {"ips", TYPE_STRING, "ENS_AUTH_IPS", FLAG_ARRAY, kExtBad, &_ips, &ExtDnsServer::ips,
         FormCheck::regex(kExtIpPattern), {}},
        {"tsig", TYPE_GROUP, nullptr, 0, kExtBad, nullptr, {}, FormCheck::none(),
         {
             {"algorithm", TYPE_STRING, nullptr, 0, kExtBad, &_tsigAlgorithm, &ExtDnsServer::tsig_algorithm,
              FormCheck::regex(kExtAlgorithmPattern), {}},
             {"enabled", TYPE_BOOL, nullptr, 0, kExtBad, &_tsigEnabled, &ExtDnsServer::tsig_enabled,
              FormCheck::none(), {}},
             {"keyName", TYPE_STRING, "ENS_AUTH_TSIG_NAME", 0, kExtBad, &_tsigKeyName, &ExtDnsServer::tsig_keyName,
              FormCheck::regex(kExtKeyNamePattern), {}},
             {"key", TYPE_STRING, nullptr, FLAG_HIDDEN, kExtBad, &_tsigKey, &ExtDnsServer::tsig_key,
              FormCheck::regex(kExtKeyPattern), {}},
         }},
    };
}

bool ExtDnsServer::tsig_enabled(bool v)
{
    if (v != _tsigEnabled || markAllModified) {
        setModified("tsig_enabled");
        _tsigEnabled = v;
    }
    return true;
}

ExtDnsServer::ExtDnsServer(DB::Connection& db, unsigned long id, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    uint64_t key = id;
    auto s = db.prepare(
        (std::string("SELECT EXTNAMESERVERS.*, ") + kExtCounts + " FROM EXTNAMESERVERS WHERE ENS_ID=:1").c_str());
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(lang, "ExtDnsServer", key);
    load(row);
}

ExtDnsServer::ExtDnsServer(DB::Connection& db, const UserInfo& user, const std::string& serverName)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    uint32_t customer = user.getCustomerId();
    auto s = db.prepare((std::string("SELECT EXTNAMESERVERS.*, ") + kExtCounts
                         + " FROM EXTNAMESERVERS WHERE ENS_CUSTOMERID=:1 AND ENS_NAME=:2")
                            .c_str());
    s->bindUInt32(&customer);
    s->bindString(serverName.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(user.getLanguage(), "ExtDnsServer", serverName);
    load(row);
}

ExtDnsServer::ExtDnsServer(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

ExtDnsServer::ExtDnsServer(const nlohmann::json& body, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(body);
}

void ExtDnsServer::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("ENS_ID");
    _auth = row->uint32("ENS_AUTH");
    _tsigEnabled = (_auth & kAuthTsig) != 0;
    const unsigned number = row->uint32("ENS_AUTH_TSIG_ALGO");
    if (const TsigKey::Algorithm* a = number <= 0xff ? TsigKey::byNumber(static_cast<TsigKey::Algo>(number)) : nullptr)
        _tsigAlgorithm = std::string(a->name);
    if (!row->isNull("ENS_AUTH_TSIG_KEY"))
        _tsigKey = Crypt::decrypt(row->string("ENS_AUTH_TSIG_KEY"));
    if (row->hasColumn("TMPLCOUNT") && !row->isNull("TMPLCOUNT"))
        _templateCount = row->uint64("TMPLCOUNT");
    if (row->hasColumn("ZONECOUNT") && !row->isNull("ZONECOUNT"))
        _zoneCount = row->uint64("ZONECOUNT");
}

std::list<ExtDnsServer> ExtDnsServer::getList(DB::Connection& db, const UserInfo& user)
{
    uint32_t customer = user.getCustomerId();
    auto s = db.prepare("SELECT * FROM EXTNAMESERVERS WHERE ENS_CUSTOMERID=:1");
    s->bindUInt32(&customer);
    s->execute();
    std::list<ExtDnsServer> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, user.getLanguage());
    return out;
}

void ExtDnsServer::edit(const nlohmann::json& body)
{
    fromJson(body, JSON_PARTIAL);
}

void ExtDnsServer::save(DB::Connection& db, UserInfo& user)
{
    uint64_t id = _id;
    ExtraValues extra;
    const auto nameTaken = [&](const char* sql, const std::string& value) {
        std::string text = sql;
        if (id != 0)
            text += " AND ENS_ID <> :2";
        auto s = db.prepare(text.c_str());
        s->bindString(value.c_str());
        if (id != 0)
            s->bindUInt64(&id);
        s->execute();
        return s->fetchRow() != nullptr;
    };
    if (isModified("name") && nameTaken("SELECT ENS_ID FROM EXTNAMESERVERS WHERE ENS_NAME=:1", _name))
        setError("name", std::vector<const char*>{}, tr("Name already in use"));

    const TsigKey::Algorithm* algorithm = extAlgorithmByName(_tsigAlgorithm);
    if (isModified("tsig_algorithm") || id == 0) {
        if (!algorithm)
            setError("algorithm", std::vector<const char*>{"tsig", "algorithm"}, tr("Invalid algorithm"));
        else
            extra["ENS_AUTH_TSIG_ALGO"] = static_cast<unsigned long>(algorithm->algo);
    }
    if (isModified("tsig_keyName")) {
        if (_tsigKeyName == "rndc-key" || _tsigKeyName == "quintovale-key") {
            setError("keyName", std::vector<const char*>{"tsig", "keyName"}, tr("Invalid input"));
            throwOnError();
        }
        if (nameTaken("SELECT ENS_ID FROM EXTNAMESERVERS WHERE ENS_AUTH_TSIG_NAME=:1", _tsigKeyName))
            setError("keyName", std::vector<const char*>{"tsig", "keyName"}, tr("Name already in use"));
    }
    if (_tsigEnabled) {
        // TSIG switched on without a key: the entry gets a random secret of
        // the algorithm's full length rather than being refused or, worse,
        // signing with a key its owner typed from memory.
        if (_tsigKey.empty() && algorithm) {
            _tsigKey = static_cast<std::string>(TsigKey(algorithm->algo));
            _keyGenerated = true;
            setModified("tsig_key");
        }
        std::vector<unsigned char> raw;
        if (!Base64::decode(_tsigKey, raw))
            setError("key", std::vector<const char*>{"tsig", "key"}, tr("Invalid key data"));
        else if (algorithm && raw.size() < algorithm->keyBytes)
            setError("key", std::vector<const char*>{"tsig", "key"}, tr("Invalid key size"));
    }
    throwOnError();

    if (isModified("tsig_enabled")) {
        if (_tsigEnabled)
            _auth |= kAuthTsig;
        else
            _auth &= ~kAuthTsig;
    }
    if (isModified("tsig_key"))
        extra["ENS_AUTH_TSIG_KEY"] = Crypt::encrypt(static_cast<std::string>(TsigKey(_tsigKey)));
    if (isModified("ips")) {
        if (_ips.empty())
            throw InputException(std::string(tr("Please specify at least one IP address")));
        std::string joined;
        for (const auto& ip : _ips) {
            if (!joined.empty())
                joined += "\n";
            joined += static_cast<std::string>(::IpAddress(ip));
        }
        extra["ENS_AUTH_IPS"] = joined;
    }
    extra["ENS_AUTH"] = static_cast<unsigned long>(_auth);

    if (_id == 0) {
        extra["ENS_CUSTOMERID"] = static_cast<unsigned long>(user.getCustomerId());
        _id = addRecord(db, "EXTNAMESERVERS", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "Ext. Nameserver '%s' successfully added.", _name.c_str());
        DbLog::log(db, user, LogEvents::EXT_NS_ADDED, DbLog::LEVEL_INFO, "New external name server added", _name);
        return;
    }
    updateRecord(db, "EXTNAMESERVERS", "ENS_ID", _id, extra, false);
    DB::logfCommitted(db, Log::INFO, "Ext. Nameserver '%s' successfully edited.", _name.c_str());
    DbLog::log(db, user, LogEvents::EXT_NS_EDITED, DbLog::LEVEL_INFO, "External DNS server successfully updated",
               _name);
}

void ExtDnsServer::remove(DB::Connection& db, UserInfo& user)
{
    uint64_t id = _id;
    if (_templateCount != 0) {
        uint32_t customer = user.getCustomerId();
        auto s = db.prepare(
            // One joined row per template, so the counts of the slot columns
            // are the numbers of filled slots.
            "SELECT DT_ID, MAX(DT_PRIHIDDEN) AS DT_PRIHIDDEN, COUNT(DT_SEC1SRV) + COUNT(DT_SEC2SRV) + "
            "COUNT(DT_SEC3SRV) + COUNT(DT_SEC4SRV) AS SECONDARYCOUNT, (SELECT COUNT(D_ID) FROM DOMAINS WHERE "
            "D_DNSSETID=DT_ID) AS DOMCOUNT FROM EXTNAMESERVERS LEFT JOIN DNSTEMPLATES ON ((DT_SEC1TYPE=1 AND "
            "DT_SEC1SRV=ENS_ID) OR (DT_SEC2TYPE=1 AND DT_SEC2SRV=ENS_ID) OR (DT_SEC3TYPE=1 AND DT_SEC3SRV=ENS_ID) OR "
            "(DT_SEC4TYPE=1 AND DT_SEC4SRV=ENS_ID)) WHERE ENS_ID=:1 AND ENS_CUSTOMERID=:2 "
            "GROUP BY ENS_ID, DT_ID");
        s->bindUInt64(&id);
        s->bindUInt32(&customer);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (row->isNull("DT_ID") || row->uint64("DOMCOUNT") == 0)
                continue;
            const uint64_t secondaries = row->uint64("SECONDARYCOUNT");
            const bool hidden = row->uint32("DT_PRIHIDDEN") == 1;
            if (hidden ? secondaries >= 3 : secondaries >= 2)
                continue;
            throw NotAvailableException(
                tr("Cannot delete this nameserver: in use in a DNS template with too few secondaries"));
        }
    }
    // Each slot that holds the server takes the one after it, in ascending
    // order within one statement, so that SQLite's and MariaDB's orders of
    // assignment give the same result.
    for (int slot = 1; slot <= 4; ++slot) {
        std::string set;
        for (const char* column : {"TYPE", "SRV", "NAME", "TTL"}) {
            for (int n = slot; n <= 4; ++n) {
                if (!set.empty())
                    set += ", ";
                const std::string target = "DT_SEC" + std::to_string(n) + column;
                if (n < 4) {
                    set += target + "=DT_SEC" + std::to_string(n + 1) + column;
                    continue;
                }
                const std::string empty = column == std::string("TYPE") ? "0"
                                          : column == std::string("TTL") ? "86400"
                                                                          : "NULL";
                set += target + "=" + empty;
            }
        }
        const std::string n = std::to_string(slot);
        const std::string sql =
            "UPDATE DNSTEMPLATES SET " + set + " WHERE DT_SEC" + n + "TYPE=1 AND DT_SEC" + n + "SRV=:1";
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&id);
        s->execute();
    }
    auto del = db.prepare("DELETE FROM EXTNAMESERVERS WHERE ENS_ID=:1");
    del->bindUInt64(&id);
    del->execute();
    del.reset();
    DB::logfCommitted(db, Log::INFO, "Ext. Nameserver '%s' successfully removed.", _name.c_str());
    DbLog::log(db, user, LogEvents::EXT_NS_DELETED, DbLog::LEVEL_INFO, "External DNS server successfully removed",
               _name);
}

ExtDnsServer::operator nlohmann::json() const
{
    nlohmann::json out = toJson(*rules, {});
    if (!_tsigEnabled) {
        out["tsig"] = nlohmann::json{{"enabled", false}};
    } else {
        out["tsig"]["enabled"] = true;
        if (_keyGenerated)
            out["tsig"]["key"] = _tsigKey;
    }
    if (_id != 0)
        out["usage"] = nlohmann::json{{"templates", _templateCount}, {"zones", _zoneCount}};
    return out;
}

ExtDnsServer::ExtDnsServer(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
