// Host-name look-ups, small queries and the follow-up questions of a saved
// host (its removal, which tells several services, is HostChange::remove).

#include "server/Objects/Hosts/Subdomain.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Hosts/AutoConfig.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/HostHooks.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace Objects {

// Gives the contract that owns a host name, or 0 for every kind of miss: a name that does not
// resolve, no matching row, or a NULL contract. With a serverId the host counts only if its web
// server belongs to that server and is both found and managed, because the join drops other rows.
uint64_t Subdomain::getAccountByName(DB::Connection& db, std::string name, uint64_t serverId)
{
    std::pair<uint64_t, uint64_t> ids;
    try {
        // The second id of the pair is the one bound as SD_ID below. Only std::runtime_error and
        // what derives from it turns into 0; other exceptions reach the caller.
        ids = HostNames::getIdsByName(db, 0, std::move(name), "en", false, 0);
    } catch (const std::runtime_error&) {
        return 0;
    }
    auto s = db.prepare(
        serverId == 0 ? "SELECT D_CONTRACTID FROM DOMAINS, SUBDOMAINS WHERE SD_ID=:1 AND SD_DOMAINID=D_ID"
                      : "SELECT D_CONTRACTID FROM DOMAINS, SUBDOMAINS, WEBSERVERS WHERE SD_ID=:1 AND SD_DOMAINID=D_ID "
                        "AND SD_WEBSERVERID=WS_ID AND WS_SERVERID=:2 AND WS_FOUND=1 AND WS_MANAGED=1");
    // The values are bound in placeholder order. The statement without a server has no :2, so the
    // second bind needs the same condition as the choice of the SQL above.
    s->bindUInt64(&ids.second);
    if (serverId != 0)
        s->bindUInt64(&serverId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && !row->isNull("D_CONTRACTID") ? row->uint64("D_CONTRACTID") : 0;
}

// Counts the hosts of all domains of a contract. COUNT without GROUP BY gives one row even when
// nothing matches, so a contract without hosts answers 0, and a missing row is a failed query that
// throws rather than passing for 0.
uint64_t Subdomain::countByAccount(DB::Connection& db, uint64_t contractId)
{
    auto s = db.prepare(
        "SELECT COUNT(SD_ID) AS SUBDOMCOUNT FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_CONTRACTID=:1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("SUBDOMCOUNT"))
        throw std::runtime_error("No result for count subdomain by object");
    return row->uint64("SUBDOMCOUNT");
}

// Lists full host names, sorted by host part and then by domain, not by the joined name:
// a.zeta.test comes before b.alpha.test. With mailOnly, hosts without a mail server are left out.
std::vector<std::string> Subdomain::getList(DB::Connection& db, uint64_t contractId, bool mailOnly)
{
    std::string sql = "SELECT SD_HOST, D_NAME FROM DOMAINS, SUBDOMAINS WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID ";
    if (mailOnly)
        sql += " AND SD_MAILSERVERID IS NOT NULL ";
    sql += " ORDER BY SD_HOST, D_NAME";
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&contractId);
    s->execute();
    std::vector<std::string> out;
    while (DB::Row* row = s->fetchRow()) {
        const std::string host = row->isNull("SD_HOST") ? std::string() : row->string("SD_HOST");
        const std::string domain = row->isNull("D_NAME") ? std::string() : row->string("D_NAME");
        out.push_back(host.empty() ? domain : host + "." + domain);
    }
    return out;
}

// Removes the rows in one statement, with no step per host: no DNS change is logged here, and a
// domain without hosts is no error. Whatever needs the host ids has to read them before this call.
void Subdomain::deleteByDomain(DB::Connection& db, uint64_t domainId)
{
    auto s = db.prepare("DELETE FROM SUBDOMAINS WHERE SD_DOMAINID=:1");
    s->bindUInt64(&domainId);
    s->execute();
}

// Logs an address change for the hosts that use an IP group, both A and AAAA, as the group may
// have changed either. Hosts whose domain has no DNS set above 0 are skipped. True means that
// hosts were found, not that a record differs.
bool Subdomain::updateDnsByIpGroup(DB::Connection& db, uint64_t ipGroupId)
{
    auto st = db.prepare(
        "SELECT SD_ID FROM SUBDOMAINS, DOMAINS WHERE SD_IPGROUPID=:1 AND SD_DOMAINID=D_ID AND D_DNSSETID > 0");
    st->bindUInt64(&ipGroupId);
    st->execute();
    std::vector<uint64_t> hosts;
    while (DB::Row* row = st->fetchRow())
        hosts.push_back(row->uint64("SD_ID"));
    // The ids are collected first and the statement is closed here, so that no result is still
    // open on the connection while DnsLog works on it.
    st.reset();
    for (uint64_t id : hosts) {
        DnsLog::subdomainUpdate(db, id, RR_A);
        DnsLog::subdomainUpdate(db, id, RR_AAAA);
    }
    return !hosts.empty();
}

// Brings the hosts that have autoconfig on and use this mail service in line with the service's
// discovery setting, adding or removing their entries. False means an unknown service or that no
// host needed a change.
bool Subdomain::updateAutoconfig(DB::Connection& db, uint64_t mailServiceId)
{
    bool discovery = false;
    std::string discoveryHost;
    {
        auto s = db.prepare("SELECT MS_CFG_DISCOVERY, MS_DISCOVERY_HOST FROM MAILSERVERS WHERE MS_ID=:1");
        s->bindUInt64(&mailServiceId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return false;
        // NULL counts as discovery switched off, which leads to AutoConfig::disable for the hosts
        // below.
        discovery = !row->isNull("MS_CFG_DISCOVERY") && row->uint64("MS_CFG_DISCOVERY") != 0;
        if (!row->isNull("MS_DISCOVERY_HOST"))
            discoveryHost = row->string("MS_DISCOVERY_HOST");
    }
    std::vector<std::pair<uint64_t, uint64_t>> hosts;
    {
        auto s = db.prepare("select SD_ID, SD_DOMAINID from SUBDOMAINS where SD_AUTOCONFIG=1 AND SD_MAILSERVERID=:1");
        s->bindUInt64(&mailServiceId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            hosts.emplace_back(row->uint64("SD_ID"), row->uint64("SD_DOMAINID"));
    }
    bool changed = false;
    for (const auto& [hostId, domainId] : hosts) {
        const Domain domain(db, domainId, "en");
        const Subdomain host(db, domain, hostId, std::string("en"));
        Log::logf(Log::DEBUG, 0, nullptr, 0, "checking autoconfig cname entries for subdomain: %s.%s",
                  host.getHost().c_str(), domain.getNameIdn().c_str());
        // One changed host is enough for true, but the loop goes on so that the remaining hosts
        // are handled too.
        if (discovery ? AutoConfig::enable(db, host, true, discoveryHost) : AutoConfig::disable(db, host))
            changed = true;
    }
    return changed;
}

// Sets the web mode to 0 wherever a host points at the given target, in the plain and in the TLS
// settings. No domain or contract narrows the search. App and builder are matched by id, the other
// types by the exact target text, and the argument not used is ignored.
bool Subdomain::disableIfConfiguredTo(DB::Connection& db, const std::string& type, uint64_t id,
                                      const std::string& target)
{
    static const std::vector<std::pair<const char*, int32_t>> modes = {
        {"webspace", MODE_WEBSPACE}, {"redirect_301", MODE_REDIRECT_301}, {"redirect_302", MODE_REDIRECT_302},
        {"proxy", MODE_PROXY},       {"app", MODE_APP},                   {"builder", MODE_BUILDER}};
    // -1 marks a type that is not in the table; it works because the mode codes are not negative.
    int32_t mode = -1;
    for (const auto& [name, code] : modes)
        if (type == name)
            mode = code;
    if (mode < 0) {
        Log::log(Log::ERR, 0, nullptr, 0, "Invalid subdomain target type supplied!");
        return false;
    }
    const bool byId = mode == MODE_APP || mode == MODE_BUILDER;
    // Column names cannot be bound, so they are put into the SQL text; they come only from the
    // literals in the two calls below. The mode and the target are bound, in the order :1, :2.
    auto run = [&](const char* modeColumn, const char* destColumn, const char* idColumn) {
        const std::string sql = std::string("UPDATE SUBDOMAINS SET ") + modeColumn + "=0 WHERE " + modeColumn +
                                "=:1 AND " + (byId ? idColumn : destColumn) + "=:2";
        auto s = db.prepare(sql.c_str());
        s->bindInt32(&mode);
        if (byId)
            s->bindUInt64(&id);
        else
            s->bindString(target.c_str());
        s->execute();
        return s->affectedRows() > 0;
    };
    // Both updates run before their results are joined. Written as one || expression, a hit in the
    // plain settings would skip the TLS settings.
    const bool plain = run("SD_WEBCONFIG", "SD_WEBDESTINATION", "SD_WEBAPPID");
    const bool tls = run("SD_SSL_WEBCONFIG", "SD_SSL_WEBDESTINATION", "SD_SSL_WEBAPPID");
    return plain || tls;
}

// Goes by the names in the list of modified fields, so a new field that affects the virtual host
// has to be added here under the name its setter records.
bool Subdomain::needVhostUpdate() const
{
    for (const char* f : {"web_enabled", "web_type", "web_target", "ipGroup_name", "web_wwwSync", "web_php"})
        if (isModified(f))
            return true;
    return false;
}

bool Subdomain::needDkimUpdate() const
{
    return isModified("mail_dkim") || isModified("mail_dkimSelector") || isModified("mail_dkimTest");
}

bool Subdomain::needMailDomainUpdate() const
{
    return isModified("mail_enabled") || isModified("mail_rejectExternal");
}

// These flags are raised while changes are being stored, for example by updateSpf, so the question
// makes sense only after those steps.
bool Subdomain::needDnsUpdate() const
{
    return _dnsAddressChanged || _dnsMxChanged || _dnsRecordsChanged || _dnsSpfChanged;
}

// Makes the host's stored SPF record follow mail_spf: a null or empty value deletes it, otherwise
// an existing row is updated or a new one added. The object's punycode host name is the key within
// the domain.
void Subdomain::updateSpf(DB::Connection& db)
{
    uint64_t domainId = _domain.getId();
    if (isNull("mail_spf") || _mailSpf.empty()) {
        // The LIKE pattern with its blank after "v=spf1" keeps the host's other records of the
        // same type out of the deletion.
        auto s =
            db.prepare("DELETE FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=16 AND DD_DATA1 LIKE "
                       "'v=spf1 %'");
        s->bindUInt64(&domainId);
        s->bindString(_hostPunycode.c_str());
        s->execute();
    } else {
        uint64_t id = 0, status = 0;
        {
            auto s =
                db.prepare("SELECT DD_ID, DD_STATUS FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=16 "
                           "AND DD_DATA1 LIKE 'v=spf1 %'");
            s->bindUInt64(&domainId);
            s->bindString(_hostPunycode.c_str());
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                id = row->uint64("DD_ID");
                status = row->uint64("DD_STATUS");
            }
        }
        if (id != 0) {
            // Status 1, which a new row gets below, survives an edit; any other status becomes 2.
            // A row added and then edited while still at 1 stays at 1, a row at 0 goes to 2.
            uint32_t newStatus = status == 1 ? 1 : 2;
            auto s = db.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1, DD_STATUS=:2 WHERE DD_ID=:3");
            s->bindString(_mailSpf.c_str());
            s->bindUInt32(&newStatus);
            s->bindUInt64(&id);
            s->execute();
        } else {
            auto s = db.prepare(
                "INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (:1, :2, "
                "16, :3, 1)");
            s->bindUInt64(&domainId);
            s->bindString(_hostPunycode.c_str());
            s->bindString(_mailSpf.c_str());
            s->execute();
        }
    }
    // Raised on every path, even if the DELETE matched nothing or the text is the same as before;
    // needDnsUpdate then answers true.
    _dnsSpfChanged = true;
}


void Subdomain::save(DB::Connection& db, UserInfo& user, bool internal)
{
    HostHooks::get().save(db, *this, user, internal);
}

// Copies the web and TLS settings from one host to another of the same domain. True means that the
// two had different IP groups before the copy, so the target's addresses change. A missing target
// gives false, a missing source throws.
bool Subdomain::copyWebSettings(DB::Connection& db, const std::string& from, const std::string& to)
{
    uint64_t domainId = _domain.getId();
    auto read = [&](const std::string& host) {
        auto s = db.prepare("SELECT * FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=:2");
        s->bindUInt64(&domainId);
        s->bindString(host.c_str());
        s->execute();
        return s;
    };
    // The row pointers belong to their statements, so both statements stay open until the values
    // have been copied into strings.
    std::unique_ptr<DB::Statement> source = read(from);
    DB::Row* src = source->fetchRow();
    if (!src)
        throw std::runtime_error("No data from subdomain query");
    std::unique_ptr<DB::Statement> target = read(to);
    DB::Row* dst = target->fetchRow();
    if (!dst)
        return false;
    // NULL and 0 both read as 0, so a host with NULL and one with 0 count as having the same IP
    // group.
    auto num = [](DB::Row* r, const char* c) { return r->isNull(c) ? 0 : r->uint64(c); };
    const bool differs = num(src, "SD_IPGROUPID") != num(dst, "SD_IPGROUPID");
    // Ids of 0 mean none; a stored mode 0 is a mode and is copied.
    auto idText = [&](const char* c) -> std::string { return num(src, c) == 0 ? std::string() : std::to_string(num(src, c)); };
    auto modeText = [&](const char* c) -> std::string { return src->isNull(c) ? std::string() : std::to_string(src->int64(c)); };
    auto plain = [&](const char* c) -> std::string { return src->isNull(c) ? std::string() : std::string(src->string(c)); };
    std::vector<std::string> values = {idText("SD_WEBSERVERID"),  idText("SD_IPGROUPID"),    modeText("SD_WEBCONFIG"),
                                       plain("SD_WEBDESTINATION"), idText("SD_WEBAPPID"),     idText("SD_PHPVERSIONID"),
                                       idText("SD_SSL_CERTID"),    modeText("SD_SSL_WEBCONFIG"), plain("SD_SSL_WEBDESTINATION"),
                                       idText("SD_SSL_WEBAPPID"),  idText("SD_SSL_HSTS")};
    // Runs parallel to values. For ids and modes an empty text means NULL, but a destination may
    // really be empty, so there the source row is asked: an app id of 0 becomes NULL, mode 0 is
    // written as "0", an empty destination stays empty.
    std::vector<bool> nulls = {values[0].empty(), values[1].empty(), values[2].empty(), src->isNull("SD_WEBDESTINATION"),
                               values[4].empty(), values[5].empty(), values[6].empty(), values[7].empty(),
                               src->isNull("SD_SSL_WEBDESTINATION"), values[9].empty(), values[10].empty()};
    source.reset();
    target.reset();
    auto s =
        db.prepare("UPDATE SUBDOMAINS SET SD_WEBSERVERID=:1, SD_IPGROUPID=:2, SD_WEBCONFIG=:3, SD_WEBDESTINATION=:4, "
                   "SD_WEBAPPID=:5, SD_PHPVERSIONID=:6, SD_SSL_CERTID=:7, SD_SSL_WEBCONFIG=:8, "
                   "SD_SSL_WEBDESTINATION=:9, SD_SSL_WEBAPPID=:10, SD_SSL_HSTS=:11 WHERE SD_DOMAINID=:12 AND "
                   "SD_HOST=:13");
    // The position in values is the placeholder number, :1 to :11, with the domain and host
    // following as :12 and :13. A further column has to be added at the same place in values,
    // nulls and the SQL.
    for (size_t i = 0; i < values.size(); ++i)
        s->bindString(nulls[i] ? nullptr : values[i].c_str());
    s->bindUInt64(&domainId);
    s->bindString(to.c_str());
    // The log line adds which hosts were concerned; the bare throw passes on the original
    // exception with its type.
    try {
        s->execute();
    } catch (...) {
        Log::log(Log::ERR, 0, nullptr, 0,
                 "fromHost='" + from + "', toHost='" + to + "', dId=" + std::to_string(domainId));
        throw;
    }
    return differs;
}

} // namespace Objects
