// A zone's records in DOMAINDATA: loading a host's record set with the
// records its web and mail settings imply, saving and removing one record,
// and bringing a host's stored records into line with a submitted list.

#include "server/Dns/DnsLog.h"
#include "server/Dns/DnsZoneData.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Idn.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace Objects {

// What a removal leaves for the journal: the host is gone, or one type of
// it changed.
struct DnsRr::Journal {
    bool hostGone = false;
    uint64_t subdomainId = 0;
    uint32_t type = 0;
};

namespace {

// The save's own target check: like the field rule, but without "_".
const char* const kRrSaveTarget =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]\\p{Mn}*|-)*"
    "([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";

std::string rrText(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

// The LIKE pattern of every host below host: "_" and "%" are labels'
// characters here, not wildcards ("_a" must not match "x.ba").
std::string rrBelow(const std::string& asciiHost)
{
    std::string out = "%.";
    for (char c : asciiHost) {
        if (c == '\\' || c == '_' || c == '%')
            out += '\\';
        out += c;
    }
    return out;
}

void rrLower(std::string& s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
}

} // namespace

void DnsRr::loadData(uint32_t type, const char* data1)
{
    const std::string data = data1 ? data1 : "";
    switch (type) {
    case RR_A:
    case RR_AAAA:
        _address = data;
        return;
    case RR_NS:
    case RR_CNAME:
    case RR_PTR:
        _serverName = data;
        return;
    case RR_TXT:
        _value = data;
        return;
    case RR_MX:
    case RR_SRV:
    case RR_SSHFP:
    case RR_TLSA:
    case RR_CAA:
        break;
    default:
        return;
    }
    const auto pieces = StringUtil::split<std::vector<std::string>>(data, " ", true, false);
    const auto num = [&](size_t i) { return static_cast<uint64_t>(std::stol(pieces.at(i))); };
    switch (type) {
    case RR_MX:
        _prio = num(0);
        _serverName = pieces.at(1);
        break;
    case RR_SRV:
        _prio = num(0);
        _weight = num(1);
        _port = num(2);
        _serverName = pieces.at(3);
        break;
    case RR_SSHFP:
        _algorithm = num(0);
        _hashType = num(1);
        _fingerprint = pieces.at(2);
        break;
    case RR_TLSA:
        _usage = num(0);
        _selector = num(1);
        _matchingType = num(2);
        _key = pieces.at(3);
        break;
    case RR_CAA:
        _tag = pieces.at(1);
        _value = pieces.at(2);
        break;
    }
}

void DnsRr::load(DB::Row* row)
{
    _editable = row->isNull("SD_INTERNAL") || row->uint64("SD_INTERNAL") == 0;
    _id = row->uint64("DD_ID");
    _domainId = row->uint64("DD_DOMAINID");
    _host = rrText(row, "DD_HOST");
    const uint32_t type = row->uint32("DD_TYPE");
    _type = _rrTypes2String.at(static_cast<rrTypes>(type));
    _ttl = row->isNull("DD_TTL") ? 0 : row->uint64("DD_TTL");
    loadData(type, row->isNull("DD_DATA1") ? nullptr : row->string("DD_DATA1"));
}

DnsRr::List DnsRr::loadAll(DB::Connection& db, const Domain& zone, const std::string& host, bool withSubHosts,
                           bool withInternal, const std::string& language)
{
    return load(db, zone, host, withSubHosts, withInternal, language, Implied::Include);
}

DnsRr::List DnsRr::load(DB::Connection& db, const Domain& zone, const std::string& host, bool withSubHosts,
                        bool withInternal, const std::string& language, Implied implied)
{
    const std::string ascii = host.empty() ? host : Idn::utf8DomainToPunycode(host, IDN2_ALLOW_UNASSIGNED);
    const std::string below = rrBelow(ascii);
    const bool byHost = !withSubHosts || !ascii.empty();
    uint64_t zoneId = zone.getId();
    auto bind = [&](DB::Statement& st) {
        st.bindUInt64(&zoneId);
        if (byHost)
            st.bindString(ascii.c_str());
        if (withSubHosts && !ascii.empty())
            st.bindString(below.c_str());
    };

    std::vector<std::shared_ptr<DnsRr>> found;
    {
        std::string sql = "SELECT DOMAINDATA.*, SD_INTERNAL FROM DOMAINDATA LEFT JOIN SUBDOMAINS ON SD_HOST=DD_HOST AND "
                          "DD_DOMAINID=SD_DOMAINID WHERE DD_DOMAINID=:1";
        if (!withSubHosts)
            sql += " AND DD_HOST = :2";
        else if (!ascii.empty())
            sql += " AND (DD_HOST = :2 OR DD_HOST LIKE :3)";
        if (!withInternal)
            sql += " AND SD_INTERNAL=0";
        auto st = db.prepare(sql.c_str());
        bind(*st);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            found.push_back(std::make_shared<DnsRr>(zone, row, language));
    }
    if (implied == Implied::Include) {
        // Explicit joins: MariaDB binds LEFT JOIN tighter than a comma.
        std::string sql =
            "SELECT SD_ID, SD_HOST, SD_INTERNAL, SD_MAILSERVERID, SD_IPGROUPID, SD_FLAGS, DT_RRTTL, IP_VERSION, IP_ADDRESS, "
            "IP_NAT, MS_ID, MS_HOSTNAME, MSRV.SRV_HOSTNAME AS MSRV_HOSTNAME, MS_MX1_PRIO, MS_MX1_HOSTNAME, MS_MX2_PRIO, "
            "MS_MX2_HOSTNAME FROM SUBDOMAINS JOIN DOMAINS ON (SD_DOMAINID=D_ID) LEFT JOIN DNSTEMPLATES ON "
            "(D_DNSSETID=DT_ID) LEFT JOIN IPGROUPS ON (SD_IPGROUPID=IG_ID) LEFT JOIN IPGROUPADDRS ON (IG_ID=IGA_GROUPID) "
            "LEFT JOIN IPS ON (IGA_IPID=IP_ID) LEFT JOIN MAILSERVERS ON (SD_MAILSERVERID=MS_ID) LEFT JOIN SERVERS AS MSRV "
            "ON (MS_SERVERID=MSRV.SRV_ID) WHERE SD_DOMAINID=:1";
        if (!withSubHosts)
            sql += " AND SD_HOST = :2";
        else if (!ascii.empty())
            sql += " AND (SD_HOST = :2 OR SD_HOST LIKE :3)";
        if (!withInternal)
            sql += " AND SD_INTERNAL=0";
        sql += " ORDER BY SD_HOST";
        auto st = db.prepare(sql.c_str());
        bind(*st);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const std::string sdHost = rrText(row, "SD_HOST");
            const uint64_t flags = row->isNull("SD_FLAGS") ? 0 : row->uint64("SD_FLAGS");
            const uint64_t ttl = row->isNull("DT_RRTTL") ? 0 : row->uint64("DT_RRTTL");
            auto implied = [&](const char* type) {
                auto r = std::make_shared<DnsRr>(zone, language);
                r->_host = sdHost;
                r->_type = type;
                r->_ttl = ttl;
                found.push_back(r);
                return r;
            };
            if (!row->isNull("SD_MAILSERVERID") && !(flags & 2) &&
                !(!found.empty() && found.back()->_id == 0 && found.back()->_host == sdHost)) {
                const std::string mx1 = rrText(row, "MS_MX1_HOSTNAME");
                if (!mx1.empty()) {
                    auto r = implied("MX");
                    r->_prio = row->isNull("MS_MX1_PRIO") ? 0 : row->uint64("MS_MX1_PRIO");
                    r->_serverName = mx1;
                    const std::string mx2 = rrText(row, "MS_MX2_HOSTNAME");
                    if (!mx2.empty()) {
                        auto r2 = implied("MX");
                        r2->_prio = row->isNull("MS_MX2_PRIO") ? 0 : row->uint64("MS_MX2_PRIO");
                        r2->_serverName = mx2;
                    }
                } else {
                    // The zone's own choice, so that the list shows the MX the
                    // zone serves, and none where it serves none.
                    const std::string host =
                        DnsZoneData::impliedMxHost(rrText(row, "MS_HOSTNAME"), rrText(row, "MSRV_HOSTNAME"));
                    if (!host.empty()) {
                        auto r = implied("MX");
                        r->_prio = 10;
                        r->_serverName = host;
                    }
                }
            }
            if (!row->isNull("SD_IPGROUPID") && !(flags & 1) && !row->isNull("IP_ADDRESS")) {
                auto r = implied(row->uint64("IP_VERSION") == 6 ? "AAAA" : "A");
                r->_address = !row->isNull("IP_NAT") ? rrText(row, "IP_NAT") : rrText(row, "IP_ADDRESS");
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const std::shared_ptr<DnsRr>& a, const std::shared_ptr<DnsRr>& b) {
        return std::tie(a->_host, a->_type, a->_prio, a->_weight, a->_port, a->_usage, a->_selector, a->_matchingType,
                        a->_address, a->_serverName, a->_value) <
               std::tie(b->_host, b->_type, b->_prio, b->_weight, b->_port, b->_usage, b->_selector, b->_matchingType,
                        b->_address, b->_serverName, b->_value);
    });
    return List(found.begin(), found.end());
}

DnsRr::List DnsRr::loadAllBySubdomain(DB::Connection& db, const Subdomain& host, bool withSubHosts, bool withInternal,
                                      const std::string& language)
{
    return loadAll(db, host.getDomain(), host.getHostPunycode(), withSubHosts, withInternal, language);
}

DnsRr::List DnsRr::loadAllByDomain(DB::Connection& db, const Domain& zone, bool withInternal, const std::string& language)
{
    return loadAll(db, zone, "", true, withInternal, language);
}

void DnsRr::lockZone(DB::Connection& db, uint64_t zoneId)
{
    // A write to the zone's row holds its lock until the caller's
    // transaction ends: a second save of the zone's records waits here
    // instead of running its checks beside this one's.
    auto st = db.prepare("UPDATE DOMAINS SET D_ID=D_ID WHERE D_ID=:1");
    st->bindUInt64(&zoneId);
    st->execute();
}

uint32_t DnsRr::write(DB::Connection& db, UserInfo& user)
{
    if (_domainId == 0)
        throw std::runtime_error("Invalid domainId in RR. unable to save");
    const uint32_t type = _rrString2Types.at(_type);
    auto err = [&](const char* key, const char* text) { setErrorNS(key, {}, I18n::gettext(language, text)); };
    if (_host.size() + _domainNameLen + 1 > 254)
        err("host", "Name too long");

    std::string data;
    switch (type) {
    case RR_A:
    case RR_AAAA:
        data = _address;
        break;
    case RR_NS:
    case RR_CNAME:
    case RR_PTR:
        data = _serverName;
        break;
    case RR_MX:
        data = StringUtil::sprintf("%lu %s", static_cast<unsigned long>(_prio), _serverName.c_str());
        break;
    case RR_TXT:
        data = _value;
        break;
    case RR_SRV:
        data = StringUtil::sprintf("%lu %lu %lu %s", static_cast<unsigned long>(_prio), static_cast<unsigned long>(_weight),
                                   static_cast<unsigned long>(_port), _serverName.c_str());
        break;
    case RR_SSHFP:
        rrLower(_fingerprint);
        if (_hashType == 1 || _hashType == 2) {
            if (_fingerprint.size() != (_hashType == 1 ? 40u : 64u))
                err("fingerprint", "Invalid input");
        } else {
            err("algorithm", "Unsupported type");
        }
        data = StringUtil::sprintf("%lu %lu %s", static_cast<unsigned long>(_algorithm),
                                   static_cast<unsigned long>(_hashType), _fingerprint.c_str());
        break;
    case RR_TLSA:
        rrLower(_key);
        if ((_matchingType == 1 && _key.size() != 64) || (_matchingType == 2 && _key.size() != 128))
            err("key", "Invalid input");
        else
            data = StringUtil::sprintf("%lu %lu %lu %s", static_cast<unsigned long>(_usage),
                                       static_cast<unsigned long>(_selector), static_cast<unsigned long>(_matchingType),
                                       _key.c_str());
        break;
    case RR_CAA:
        if (_value.find_first_of(" \"") != std::string::npos)
            err("value", "Invalid input");
        else
            data = StringUtil::sprintf("0 %s %s", _tag.c_str(), _value.c_str());
        break;
    default:
        err("type", "Unsupported type");
    }
    if (!_serverName.empty() && !errors.contains("serverName") &&
        !(type == RR_CNAME && _host.find('_') != std::string::npos) && !RegEx(kRrSaveTarget).match(_serverName))
        err("serverName", "Invalid input");

    uint64_t zoneId = _domainId;
    if (!_host.empty()) {
        // A name at or below another zone is that zone's, which may be
        // another customer's: a record here would claim it (on every server
        // that does not hold the other zone) or go unanswered.
        const std::string full = getFullName();
        auto st = db.prepare("SELECT D_ID FROM DOMAINS WHERE D_ID<>:1 AND (D_NAME=:2 OR :2 LIKE ('%.' || D_NAME))");
        st->bindUInt64(&zoneId);
        st->bindString(full.c_str());
        st->execute();
        if (st->fetchRow())
            err("host", "Name belongs to another zone");
    }
    if (_id == 0) {
        {
            auto st = db.prepare(
                "SELECT DD_ID FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=:3 AND DD_DATA1=:4");
            uint32_t t = type;
            st->bindUInt64(&zoneId);
            st->bindString(_host.c_str());
            st->bindUInt32(&t);
            st->bindString(data.c_str());
            st->execute();
            if (DB::Row* row = st->fetchRow())
                _id = row->uint64("DD_ID");
        }
        if (type == RR_CNAME) {
            if (_host.empty()) {
                err("host", "Can't create CNAME record with empty host name");
            } else {
                auto st = db.prepare("SELECT DD_ID FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2");
                st->bindUInt64(&zoneId);
                st->bindString(_host.c_str());
                st->execute();
                if (st->fetchRow())
                    err("host", "Another RR already exists");
            }
        }
        if (type == RR_NS && _host.empty())
            err("host", "Can't create top-level NS records");
        // A CNAME stands alone at its name: a zone with further data there
        // is refused as a whole by the name server, every other name of the
        // zone with it.
        if (type != RR_CNAME && _id == 0 && !_host.empty()) {
            auto st = db.prepare("SELECT DD_ID FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=5");
            st->bindUInt64(&zoneId);
            st->bindString(_host.c_str());
            st->execute();
            if (st->fetchRow())
                err("host", "Another RR already exists");
        }
    }
    throwOnError();

    {
        auto st = db.prepare("SELECT SD_ID, SD_WEBSERVERID, SD_MAILSERVERID, SD_FLAGS FROM SUBDOMAINS WHERE "
                             "SD_DOMAINID=:1 AND SD_HOST=:2");
        st->bindUInt64(&zoneId);
        st->bindString(_host.c_str());
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            _subdomainId = row->uint64("SD_ID");
            const uint64_t flags = row->isNull("SD_FLAGS") ? 0 : row->uint64("SD_FLAGS");
            if (type == RR_CNAME && ((!row->isNull("SD_WEBSERVERID") && !(flags & 1)) ||
                                     (!row->isNull("SD_MAILSERVERID") && !(flags & 2))))
                err("host", "Cannot create CNAME record, default A/AAAA/MX record still exists for webspace and/or e-mail");
        } else {
            st.reset();
            const Domain zone(db, _domainId, language);
            nlohmann::json hostOnly = {{"host", _host}};
            Subdomain sd(zone, hostOnly, language);
            sd.save(db, user, true);
            _subdomainId = sd.getId();
        }
    }
    throwOnError();

    const std::string fullName = getFullName();
    ExtraValues values = {{"DD_DATA1", data},
                          {"DD_TYPE", static_cast<unsigned long>(type)},
                          {"DD_DOMAINID", static_cast<unsigned long>(_domainId)},
                          {"DD_STATUS", 1u},
                          {"DD_HOST", _host}};
    if (_id == 0) {
        _id = addRecord(db, "DOMAINDATA", values, true, false);
        DbLog::log(db, user, LogEvents::DNS_RR_ADDED, DbLog::LEVEL_INFO, "DNS RR added", fullName);
    } else {
        SqlFactory factory;
        updateEntry(factory, ENTRY_MODIFIED);
        factory.set(values);
        const std::string where = "DD_ID=:" + std::to_string(factory.size() + 1);
        auto st = factory.getUpdateStmt(db, "DOMAINDATA", where.c_str(), 0);
        st->bindUInt64(&_id);
        st->execute();
        DbLog::log(db, user, LogEvents::DNS_RR_EDITED, DbLog::LEVEL_INFO, "DNS RR edited", fullName);
    }
    return type;
}

void DnsRr::save(DB::Connection& db, UserInfo& user)
{
    if (_domainId == 0)
        throw std::runtime_error("Invalid domainId in RR. unable to save");
    lockZone(db, _domainId);
    const uint32_t type = write(db, user);
    // A zone the panel does not serve has no name server to tell.
    if (_templateId != 0)
        DnsLog::subdomainUpdate(db, _subdomainId, type);
}

void DnsRr::drop(DB::Connection& db, UserInfo& user, Journal& journal)
{
    if (_domainId == 0)
        throw std::runtime_error("Invalid domainId in RR. unable to save");
    if (_id == 0 && _editable) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Tried to remove unsaved RR -> ignoring");
        journal.subdomainId = 0;
        return;
    }
    uint64_t zoneId = _domainId, sdId = 0;
    bool last = false;
    {
        auto st =
            db.prepare("SELECT SD_ID, SD_MAILSERVERID, SD_IPGROUPID, (SELECT COUNT(DD_ID) FROM DOMAINDATA WHERE "
                       "DD_DOMAINID=:1 AND DD_HOST=:2) AS RRCOUNT FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=:2");
        st->bindUInt64(&zoneId);
        st->bindString(_host.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw std::runtime_error(StringUtil::sprintf("Invalid state of DNS RR no SUBDOMAINS entry found: RR ID: %lu",
                                                         static_cast<unsigned long>(_id)));
        sdId = row->uint64("SD_ID");
        // A named host goes with its last record; the domain's own host
        // (the apex) stays: it is the domain's, not the record's.
        last = !_host.empty() && row->isNull("SD_MAILSERVERID") && row->isNull("SD_IPGROUPID") &&
               row->uint64("RRCOUNT") <= 1;
    }
    const uint32_t type = _rrString2Types.at(_type);
    {
        auto st = db.prepare("DELETE FROM DOMAINDATA WHERE DD_ID=:1");
        st->bindUInt64(&_id);
        st->execute();
    }
    if (last) {
        auto st = db.prepare("DELETE FROM SUBDOMAINS WHERE SD_ID=:1");
        st->bindUInt64(&sdId);
        st->execute();
    }
    journal.hostGone = last;
    journal.subdomainId = sdId;
    journal.type = type;
    DbLog::log(db, user, LogEvents::DNS_RR_DELETED, DbLog::LEVEL_INFO, "DNS RR removed", getFullName());
}

void DnsRr::remove(DB::Connection& db, UserInfo& user)
{
    Journal journal;
    drop(db, user, journal);
    if (journal.subdomainId == 0 || _templateId == 0)
        return;
    if (journal.hostGone)
        DnsLog::subdomainDelete(db, _domainId, _host.c_str());
    else
        DnsLog::subdomainUpdate(db, journal.subdomainId, journal.type);
}

bool DnsRr::saveAllBySubdomain(DB::Connection& db, const Subdomain& host, List records, UserInfo& user)
{
    const Domain& zone = host.getDomain();
    const std::string& language = user.getLanguage();
    lockZone(db, zone.getId());
    // Only the stored records take part: an implied one is never editable,
    // so it is neither deleted nor found unchanged.
    List stored = load(db, zone, host.getHostPunycode(), true, false, language, Implied::Leave);
    auto rr = [](const std::shared_ptr<basic_Object>& p) -> DnsRr& { return static_cast<DnsRr&>(*p); };

    // A record sent back as the panel's own is what the host's settings
    // make: it stays as they make it. One the panel does not make is the
    // caller's error, not a record of the caller's.
    {
        const List made = load(db, zone, host.getHostPunycode(), true, false, language, Implied::Include);
        nlohmann::json errors = nlohmann::json::array();
        size_t at = 0;
        for (const auto& r : records) {
            const bool known = !rr(r).isAnsweredAsPanels() || std::any_of(made.begin(), made.end(), [&](const auto& m) {
                return !rr(m).isEditable() && rr(m) == rr(r);
            });
            if (!known) {
                while (errors.size() < at)
                    errors.push_back(nullptr);
                errors.push_back(nlohmann::json{
                    {"editable", I18n::gettext(language, "Not one of the records the panel makes for this host")}});
            }
            ++at;
        }
        if (!errors.empty())
            throw basic_Object::InputException(errors);
    }

    std::vector<std::shared_ptr<basic_Object>> deletes;
    for (auto it = stored.begin(); it != stored.end();) {
        const bool wanted = rr(*it).isEditable() && std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return !rr(r).isAnsweredAsPanels() && rr(r) == rr(*it);
        });
        if (rr(*it).isEditable() && !wanted) {
            deletes.push_back(*it);
            it = stored.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::pair<size_t, std::shared_ptr<basic_Object>>> saves;
    size_t position = 0;
    for (const auto& r : records) {
        if (rr(r).isAnsweredAsPanels()) {
            ++position;
            continue;
        }
        const bool unchanged = std::any_of(stored.begin(), stored.end(),
                                           [&](const auto& s) { return rr(s).isEditable() && rr(s) == rr(r); });
        if (!unchanged)
            saves.emplace_back(position, r);
        ++position;
    }

    // The journal is written once per host and type after all rows are
    // written; the caller's transaction makes that the same as writing it
    // with each row.
    std::vector<std::tuple<bool, uint64_t, uint32_t, std::string>> journal;
    auto note = [&](bool gone, uint64_t id, uint32_t type, const std::string& name) {
        auto entry = std::make_tuple(gone, id, type, name);
        if (std::find(journal.begin(), journal.end(), entry) == journal.end())
            journal.push_back(entry);
    };
    for (const auto& d : deletes) {
        DnsRr& old = rr(d);
        const bool replaced = std::any_of(saves.begin(), saves.end(), [&](const auto& s) { return rr(s.second).sameHostAndType(old); });
        if (replaced) {
            auto st = db.prepare("DELETE FROM DOMAINDATA WHERE DD_ID=:1");
            uint64_t id = old.getId();
            st->bindUInt64(&id);
            st->execute();
            DbLog::log(db, user, LogEvents::DNS_RR_DELETED, DbLog::LEVEL_INFO, "DNS RR removed", old.getFullName());
            continue;
        }
        Journal j;
        old.drop(db, user, j);
        if (j.subdomainId != 0)
            note(j.hostGone, j.hostGone ? zone.getId() : j.subdomainId, j.type, old.getHost());
    }
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& [at, s] : saves) {
        DnsRr& r = rr(s);
        r.setDomain(zone);
        try {
            // The list speaks for this host and the hosts below it only: a
            // record of another host would be written here and deleted by
            // that host's own next save.
            const std::string& own = host.getHostPunycode();
            const std::string& name = r.getHost();
            if (!own.empty() && name != own &&
                !(name.size() > own.size() && name.compare(name.size() - own.size(), own.size(), own) == 0 &&
                  name[name.size() - own.size() - 1] == '.'))
                throw basic_Object::InputException(nlohmann::json{{"host", I18n::gettext(language, "Invalid input")}});
            const uint32_t type = r.write(db, user);
            note(false, r.getSubdomainId(), type, r.getHost());
        } catch (const basic_Object::InputException& e) {
            while (errors.size() < at)
                errors.push_back(nullptr);
            errors.push_back(e.errors);
        }
    }
    if (zone.getTemplateId() != 0)
        for (const auto& [gone, id, type, name] : journal) {
            if (gone)
                DnsLog::subdomainDelete(db, id, name.c_str());
            else
                DnsLog::subdomainUpdate(db, id, type);
        }
    if (!errors.empty())
        throw basic_Object::InputException(errors);
    return !deletes.empty() || !saves.empty();
}

} // namespace Objects
