#include "server/Objects/Hosts/DynDns.h"

#include "server/Dns/DnsLog.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace Objects {

DynDnsUpdate::Throttle DynDnsUpdate::throttle(10, std::chrono::seconds(60));

namespace {

std::string dynUpper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

bool dynKeepWord(const std::string& v)
{
    return v.size() == 5 && dynUpper(v) == "NOCHG";
}

// The host's login row: (login, hash), either NULL as empty with the flag
// set; no row: nullopt.
struct DynLoginRow {
    bool incomplete = false;
    std::string login;
    std::string hash;
    std::string host;
};

std::optional<DynLoginRow> dynReadLogin(DB::Connection& db, uint64_t subdomainId)
{
    auto s = db.prepare("SELECT DD_LOGIN, DD_PASSWORD, SD_HOST FROM DYNAMICDNS, SUBDOMAINS WHERE SD_ID=DD_SUBDOMAINID "
                        "AND DD_SUBDOMAINID=:1");
    s->bindUInt64(&subdomainId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return std::nullopt;
    DynLoginRow out;
    out.incomplete = row->isNull("DD_LOGIN") || row->isNull("DD_PASSWORD");
    if (const char* v = row->string("DD_LOGIN"))
        out.login = v;
    if (const char* v = row->string("DD_PASSWORD"))
        out.hash = v;
    if (const char* v = row->string("SD_HOST"))
        out.host = v;
    return out;
}

// The host's address records of one type. This is the one place that
// writes them for dynamic DNS: the zone's record storage can take it over
// whole. Returns whether any record was written or deleted.
enum class DynRecordChange { NONE, UNCHANGED, WRITTEN, DELETED };

DynRecordChange dynStoreHostAddress(DB::Connection& db, uint64_t domainId, const std::string& host, rrTypes type,
                                    const std::optional<std::string>& value)
{
    uint64_t zone = domainId;
    uint32_t rrType = type;
    if (!value) {
        auto del = db.prepare("DELETE FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=:3");
        del->bindUInt64(&zone);
        del->bindString(host.c_str());
        del->bindUInt32(&rrType);
        del->execute();
        return del->affectedRows() > 0 ? DynRecordChange::DELETED : DynRecordChange::NONE;
    }
    std::optional<uint64_t> firstId;
    {
        auto s =
            db.prepare("SELECT DD_ID, DD_DATA1 FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=:3");
        s->bindUInt64(&zone);
        s->bindString(host.c_str());
        s->bindUInt32(&rrType);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            if (!row->isNull("DD_DATA1") && *value == row->string("DD_DATA1"))
                return DynRecordChange::UNCHANGED;
            firstId = row->uint64("DD_ID");
        }
    }
    if (firstId) {
        uint64_t id = *firstId;
        auto up = db.prepare("UPDATE DOMAINDATA SET DD_DATA1=:1, DD_STATUS=2, DD_TTL=60 WHERE DD_ID=:2");
        up->bindString(value->c_str());
        up->bindUInt64(&id);
        up->execute();
        up.reset();
        auto del =
            db.prepare("DELETE FROM DOMAINDATA WHERE DD_DOMAINID=:1 AND DD_HOST=:2 AND DD_TYPE=:3 AND DD_ID<>:4");
        del->bindUInt64(&zone);
        del->bindString(host.c_str());
        del->bindUInt32(&rrType);
        del->bindUInt64(&id);
        del->execute();
        return DynRecordChange::WRITTEN;
    }
    auto ins = db.prepare("INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS, DD_TTL) VALUES "
                          "(:1, :2, :3, :4, 1, 60)");
    ins->bindUInt64(&zone);
    ins->bindString(host.c_str());
    ins->bindUInt32(&rrType);
    ins->bindString(value->c_str());
    ins->execute();
    return DynRecordChange::WRITTEN;
}

} // namespace

bool DynDnsUpdate::Throttle::acquire(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(_mtx);
    const auto now = std::chrono::steady_clock::now();
    auto it = _peers.find(peer);
    if (it == _peers.end()) {
        // Bounded: many addresses (an IPv6 block) cannot grow the map
        // without end. Expired entries go first; when all are live, the
        // oldest one.
        if (_peers.size() >= 4096) {
            for (auto e = _peers.begin(); e != _peers.end();)
                e = now - e->second.start >= _window ? _peers.erase(e) : std::next(e);
            if (_peers.size() >= 4096)
                _peers.erase(std::min_element(_peers.begin(), _peers.end(), [](const auto& a, const auto& b) {
                    return a.second.start < b.second.start;
                }));
        }
        it = _peers.emplace(peer, Entry{now, 0}).first;
    } else if (now - it->second.start >= _window) {
        it->second = Entry{now, 0};
    }
    if (it->second.count >= _failures)
        return false;
    ++it->second.count;
    return true;
}

void DynDnsUpdate::Throttle::release(const std::string& peer)
{
    std::lock_guard<std::mutex> lock(_mtx);
    auto it = _peers.find(peer);
    if (it == _peers.end() || it->second.count == 0)
        return;
    if (--it->second.count == 0)
        _peers.erase(it);
}

void DynDnsUpdate::Throttle::clear()
{
    std::lock_guard<std::mutex> lock(_mtx);
    _peers.clear();
}

DynDnsUpdate::DynDnsUpdate(DB::Connection db, std::string loginName, std::string pw, std::string name,
                           const std::string& lang)
    : DbObject(_rules, lang), login(std::move(loginName)), password(std::move(pw)), hostName(std::move(name))
{
    try {
        std::tie(domainId, subdomainId) = HostNames::getIdsByName(db, 0, hostName, lang, true, 0);
    } catch (const std::runtime_error& e) {
        // The look-up's own not-found text; anything else (a database
        // failure) passes on as what it is.
        if (std::string(e.what()) != "Subdomain not found!")
            throw;
        throw Exception("nohost");
    }
    std::optional<DynLoginRow> row = dynReadLogin(db, subdomainId);
    if (!row)
        throw Exception("abuse");
    if (row->incomplete)
        throw Exception("911 Database error");
    db = DB::Connection();
    // Both halves are always checked, so that neither the answer nor its
    // time tells a wrong login from a wrong password.
    const bool loginOk = PasswordHash::equal(dynUpper(row->login), dynUpper(login));
    const bool passwordOk = User::checkPassword(password, row->hash.c_str());
    if (!loginOk) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Dynamic DNS: invalid user '%.64s' for subdomain '%.255s'", login.c_str(),
                  hostName.c_str());
        throw Exception("badauth");
    }
    if (!passwordOk) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Dynamic DNS: invalid password for user '%.64s', subdomain '%.255s'",
                  login.c_str(), hostName.c_str());
        throw Exception("badauth");
    }
    host = row->host;
    _storedLogin = row->login;
    _storedHash = row->hash;
}

void DynDnsUpdate::enforceLimit(DB::Connection& db)
{
    // The password was checked before the transaction began; a login
    // changed or removed since then does not let this request through.
    std::optional<DynLoginRow> row = dynReadLogin(db, subdomainId);
    if (!row)
        throw Exception("abuse");
    if (row->login != _storedLogin || row->hash != _storedHash)
        throw Exception("badauth");

    uint64_t id = subdomainId;
    const Date oldest = Date() - DateDiff(0, 0, 10, 0);
    {
        auto s = db.prepare("DELETE FROM DDLOG WHERE DL_SUBDOMAINID=:1 AND DL_TS<:2");
        s->bindUInt64(&id);
        DB_TIME t = oldest.toDbTime();
        s->bindDateTime(&t);
        s->execute();
    }
    uint64_t count = 0;
    {
        auto s = db.prepare("SELECT COUNT(*) FROM DDLOG WHERE DL_SUBDOMAINID=:1");
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* r = s->fetchRow())
            count = r->uint64((unsigned short)0);
    }
    const uint32_t limit = QvDefaults::getUInt32("dns.updateLimit", "15");
    if (count >= limit) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Dynamic DNS: rate limit exceeded for user '%.64s', subdomain '%.255s'",
                  login.c_str(), hostName.c_str());
        throw Exception("ratelimit");
    }
}

void DynDnsUpdate::save(DB::Connection& db, HttpRequest& request)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    const std::string& peer = request.getPeerAddr();
    updateRecord(db, peer, ipv4, RR_A);
    updateRecord(db, peer, ipv6, RR_AAAA);
    // The name servers get the zone's journal once the change is stored;
    // rows a name server cannot take now wait in the journal for the next
    // push.
    if (changed)
        DnsLog::updateAfterCommit(ContractSends::of(tx, db), Domain(db, domainId, request.getLanguage()).getTemplateId());
    tx.commit();
}

void DynDnsUpdate::updateRecord(DB::Connection& db, const std::string& requesterAddress,
                                std::optional<std::string> value, rrTypes type)
{
    if (type != RR_A && type != RR_AAAA)
        throw std::runtime_error("Invalid rrType used for dynamic dns update!");
    const char* family = type == RR_A ? "IPv4" : "IPv6";
    if (value && dynKeepWord(*value))
        return;
    const DynRecordChange change = dynStoreHostAddress(db, domainId, host, type, value);
    if (change == DynRecordChange::UNCHANGED) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "DynamicDNS: %s (%s) has not changed", family, value->c_str());
        return;
    }
    if (change == DynRecordChange::NONE)
        return;
    DnsLog::subdomainUpdate(db, subdomainId, type);
    changed = true;
    const std::string newIp = value ? *value : std::string("<del-") + family + ">";
    Log::logf(Log::INFO, 0, nullptr, 0, "DynamicDNS: updating '%.255s': %s=%s", hostName.c_str(), family,
              value ? value->c_str() : "<del>");
    uint64_t id = subdomainId;
    auto s = db.prepare("INSERT INTO DDLOG (DL_SUBDOMAINID, DL_TS, DL_SRCIP, DL_NEWIP) VALUES (:1, :2, :3, :4)");
    s->bindUInt64(&id);
    DB_TIME now = Date().toDbTime();
    s->bindDateTime(&now);
    s->bindString(requesterAddress.c_str());
    s->bindString(newIp.c_str());
    s->execute();
}

} // namespace Objects
