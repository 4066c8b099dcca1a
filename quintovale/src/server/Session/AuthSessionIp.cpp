// Counting failed authentications per peer, blocking peers that fail too
// often, peer whitelists, and the command-line view of the blocks.

#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/IpNetwork.h"
#include "libtessel/Util/StringUtil.h"

#include <libintl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <memory>
#include <map>
#include <mutex>
#include <tuple>

namespace {

// Failures of one kind that block a peer, and for how long.
constexpr unsigned kBlockAfter = 5;
constexpr unsigned long kBlockMinutes = 10;
constexpr unsigned long kWindowMinutes = 15;

std::mutex gHousekeepingMtx;
time_t gHousekeeping = 0;

// The peer's recorded events of one kind (an IPv4 peer's row has no second
// address part).
uint64_t countIpEvents(DB::Connection& db, uint32_t kind, uint32_t a1, uint32_t a2, uint32_t ev)
{
    auto s = db.prepare("SELECT COUNT(*) AS CNT FROM IPLOG WHERE IL_ADDRTYPE=:1 AND IL_ADDR1=:2 AND "
                        "((IL_ADDRTYPE=6 AND IL_ADDR2=:3) OR (IL_ADDR2 IS NULL)) AND IL_EVENT=:4");
    s->bindUInt32(&kind);
    s->bindUInt32(&a1);
    s->bindUInt32(&a2);
    s->bindUInt32(&ev);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        return row->uint64("CNT");
    return 0;
}

void housekeeping(DB::Connection& reads)
{
    const time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> lock(gHousekeepingMtx);
        if (now - gHousekeeping <= 59)
            return;
        gHousekeeping = now;
    }
    DB::Connection db = DbPool::writerFor(reads);
    Date current;
    {
        auto s = db.prepare("DELETE FROM IPBLOCK WHERE IB_TIMEOUT < :1");
        s->bindDateTime(current);
        s->execute();
    }
    Date windowStart;
    windowStart.subtractHMS(0, kWindowMinutes, 0);
    auto s = db.prepare("DELETE FROM IPLOG WHERE IL_TS < :1");
    s->bindDateTime(windowStart);
    s->execute();
}

} // namespace

void AuthSession::resetIpHousekeeping()
{
    std::lock_guard<std::mutex> lock(gHousekeepingMtx);
    gHousekeeping = 0;
}

void AuthSession::classifyPeer()
{
    const int32_t uid = _request.getPeerUid();
    if (uid >= 0) {
        _peerType = PEER_LOCAL;
        _peerAddr1 = static_cast<uint32_t>(uid);
        _peerAddr2 = 0;
    } else {
        const std::string& text = _request.getPeerAddr();
        IpAddress address(text);
        unsigned int first = 0, second = 0;
        address.getRaw(&first, &second);
        _peerType = address.getVersion() == 6 ? PEER_IPV6 : PEER_IPV4;
        if (_peerType == PEER_IPV6) {
            // An IPv4 client seen through a dual-stack socket or proxy
            // (::ffff:a.b.c.d) is that IPv4 client, not one of a /64 that
            // every IPv4 client would share.
            unsigned int w0 = 0, w1 = 0, w2 = 0, w3 = 0;
            address.getRawNBO(&w0, &w1, &w2, &w3);
            if (w0 == 0 && w1 == 0 && ntohl(w2) == 0xffff) {
                _peerType = PEER_IPV4;
                first = ntohl(w3);
            }
        }
        _peerAddr1 = first;
        _peerAddr2 = _peerType == PEER_IPV6 ? second : 0;
    }
    _peerClassified = true;
}

void AuthSession::checkIpBlocking(DB::Connection& db, IpEvent event)
{
    housekeeping(db);
    classifyPeer();
    uint32_t ev = event, a1 = _peerAddr1, a2 = _peerAddr2;
    std::unique_ptr<DB::Statement> s;
    switch (_peerType) {
    case PEER_LOCAL:
        s = db.prepare("SELECT * FROM IPBLOCK WHERE IB_ADDRTYPE=0 AND IB_ADDR1 = :1 AND IB_BLOCKED=:2");
        s->bindUInt32(&a1);
        s->bindUInt32(&ev);
        break;
    case PEER_IPV4:
        s = db.prepare("SELECT * FROM IPBLOCK WHERE IB_ADDRTYPE=4 AND IB_ADDR1 = :1 AND IB_MASK=32 AND IB_BLOCKED=:2");
        s->bindUInt32(&a1);
        s->bindUInt32(&ev);
        break;
    default:
        s = db.prepare("SELECT * FROM IPBLOCK WHERE IB_ADDRTYPE=6 AND IB_ADDR1 = :1 AND IB_ADDR2 = :2 AND "
                       "IB_MASK=64 AND IB_BLOCKED=:3");
        s->bindUInt32(&a1);
        s->bindUInt32(&a2);
        s->bindUInt32(&ev);
        break;
    }
    s->execute();
    if (s->fetchRow())
        throw Http::exception(Http::UNAUTHORIZED, "Access blocked");
}

void AuthSession::logIpAbuse(DB::Connection& caller, IpEvent event)
{
    // Written, and counted, on the writer: a reader would neither take the
    // record nor see it.
    DB::Connection db = DbPool::writerFor(caller);
    if (!_peerClassified)
        classifyPeer();
    Date now;
    uint32_t kind = _peerType, a1 = _peerAddr1, a2 = _peerAddr2, ev = event;
    const bool v6 = _peerType == PEER_IPV6;
    {
        auto s = db.prepare(
            "INSERT INTO IPLOG (IL_TS, IL_ADDRTYPE, IL_ADDR1, IL_ADDR2, IL_EVENT) VALUES (:1, :2, :3, :4, :5)");
        s->bindDateTime(now);
        s->bindUInt32(&kind);
        s->bindUInt32(&a1);
        s->bindUInt32(v6 ? &a2 : nullptr);
        s->bindUInt32(&ev);
        s->execute();
    }
    const uint64_t count = countIpEvents(db, kind, a1, a2, ev);
    if (count < kBlockAfter)
        return;
    uint32_t mask = v6 ? 64 : (_peerType == PEER_IPV4 ? 32 : 0);
    Date until;
    until.addHMS(0, kBlockMinutes, 0);
    auto s = db.prepare("INSERT INTO IPBLOCK (IB_ADDRTYPE, IB_ADDR1, IB_ADDR2, IB_MASK, "
                        "IB_TIMEOUT, IB_BLOCKED) VALUES (:1, :2, :3, :4, :5, :6)");
    s->bindUInt32(&kind);
    s->bindUInt32(&a1);
    s->bindUInt32(v6 ? &a2 : nullptr);
    s->bindUInt32(&mask);
    s->bindDateTime(until);
    s->bindUInt32(&ev);
    s->execute();
}

namespace {

// Attempts in flight per peer and event, not yet counted in IPLOG.
using PeerEvent = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
std::mutex gInFlightMtx;
std::map<PeerEvent, unsigned> gInFlight;

} // namespace

std::shared_ptr<void> AuthSession::holdAttempt(DB::Connection& db, IpEvent event)
{
    if (!_peerClassified)
        classifyPeer();
    uint32_t kind = _peerType, a1 = _peerAddr1, a2 = _peerAddr2, ev = event;
    const PeerEvent key{kind, a1, a2, ev};
    // The count is read under the lock: a finished attempt writes its row
    // before it leaves the flight, so each attempt is seen in one of them.
    std::lock_guard<std::mutex> lock(gInFlightMtx);
    const uint64_t count = countIpEvents(db, kind, a1, a2, ev);
    unsigned& flying = gInFlight[key];
    // Alone, an attempt is judged as before: a peer whose block has lapsed
    // while its failures are still counted gets one more try, and its
    // failure blocks it again.
    if (flying > 0 && count + flying >= kBlockAfter)
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "Too many logins at once - please try again");
    ++flying;
    return std::shared_ptr<void>(nullptr, [key](void*) {
        std::lock_guard<std::mutex> lock(gInFlightMtx);
        auto it = gInFlight.find(key);
        if (it != gInFlight.end() && --it->second == 0)
            gInFlight.erase(it);
    });
}

std::string AuthSession::networkOf(const std::string& address, unsigned v4Bits, unsigned v6Bits)
{
    try {
        IpAddress ip(address);
        if (ip.getVersion() == 6) {
            unsigned int w0 = 0, w1 = 0, w2 = 0, w3 = 0;
            ip.getRawNBO(&w0, &w1, &w2, &w3);
            if (w0 == 0 && w1 == 0 && ntohl(w2) == 0xffff)
                ip = IpAddress(4, ntohl(w3), 0);
        }
        const unsigned bits = ip.getVersion() == 4 ? v4Bits : v6Bits;
        ip.mask(static_cast<uint8_t>(bits));
        return static_cast<std::string>(ip) + "/" + std::to_string(bits);
    } catch (const std::exception&) {
        return address;
    }
}

bool AuthSession::isAllowed(const std::list<std::string>& entries) const
{
    static const std::string socketPrefix = "socket:";
    if (_peerType == PEER_LOCAL) {
        for (const auto& e : entries) {
            if (e.compare(0, socketPrefix.size(), socketPrefix) != 0)
                continue;
            const std::string rest = e.substr(socketPrefix.size());
            if (rest == "*")
                return true;
            if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 10)
                continue;
            if (std::strtoull(rest.c_str(), nullptr, 10) == _peerAddr1)
                return true;
        }
        return false;
    }
    const IpAddress peer(_peerType, _peerAddr1, _peerAddr2);
    // The key of an IPv6 peer holds only its /64; the whitelist is tested
    // with the full address the request came from.
    const IpAddress full = _peerType == PEER_IPV6 ? IpAddress(_request.getPeerAddr()) : peer;
    for (const auto& e : entries) {
        if (e.compare(0, socketPrefix.size(), socketPrefix) == 0)
            continue;
        if (IpNetwork(e).contains(full))
            return true;
    }
    return false;
}

int AuthSession::cliIpBlocked(DB::Connection& db)
{
    // The zone TZ names when the built-in table has it, else UTC: the
    // operating system's zone files are never read.
    std::string zoneName = getenv("TZ") ? getenv("TZ") : "";
    if (!zoneName.empty() && zoneName[0] == ':')
        zoneName.erase(0, 1);
    const DateTimeZone zone = DateTimeZone::isValidTzIdent(zoneName) ? DateTimeZone(zoneName) : DateTimeZone::utcTz;
    static const char rule[] = "+---------------------------------------------+---------------------+\n";
    std::fputs(rule, stdout);
    std::printf("| %-43s | %-19s |\n", gettext("IP address"), gettext("blocked until"));
    std::fputs(rule, stdout);
    auto s = db.prepare("SELECT * FROM IPBLOCK ORDER BY IB_TIMEOUT");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        std::string address;
        const uint32_t kind = row->uint32("IB_ADDRTYPE");
        if (kind == PEER_LOCAL) {
            address = gettext("User ID:");
            address += ' ';
            address += std::to_string(row->uint64("IB_ADDR1"));
        } else {
            address = IpAddress(static_cast<uint8_t>(kind), static_cast<uint32_t>(row->uint64("IB_ADDR1")),
                                static_cast<uint32_t>(row->uint64("IB_ADDR2")));
            if (!row->isNull("IB_MASK")) {
                address += '/';
                address += std::to_string(row->uint32("IB_MASK"));
            }
        }
        const Date until(row->datetime("IB_TIMEOUT"));
        std::printf("| %-43s | %-19s |\n", address.c_str(),
                    until.format("%Y-%m-%d %H:%M:%S", zone).c_str());
    }
    std::fputs(rule, stdout);
    std::fflush(stdout);
    return 0;
}

int AuthSession::cliIpUnblock(DB::Connection& db, const std::string& text)
{
    unsigned int first = 0, second = 0;
    uint32_t version = 0;
    try {
        IpAddress address(text);
        version = static_cast<uint32_t>(address.getVersion());
        address.getRaw(&first, &second);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s %s\n", gettext("Invalid IP address:"), e.what());
        std::fflush(stderr);
        return 64;
    }
    const bool v6 = version == 6;
    uint32_t a1 = first, a2 = second;
    uint64_t deleted = 0;
    {
        auto s = db.prepare(v6 ? "DELETE FROM IPBLOCK WHERE IB_ADDRTYPE=:1 AND IB_ADDR1=:2 AND IB_ADDR2=:3"
                               : "DELETE FROM IPBLOCK WHERE IB_ADDRTYPE=:1 AND IB_ADDR1=:2 AND IB_ADDR2 IS NULL");
        s->bindUInt32(&version);
        s->bindUInt32(&a1);
        if (v6)
            s->bindUInt32(&a2);
        s->execute();
        deleted = s->affectedRows();
    }
    if (deleted == 0) {
        std::fprintf(stderr, "%s\n", gettext("IP address not blocked"));
        std::fflush(stderr);
        return 1;
    }
    std::printf("%s\n", gettext("IP address successfully unblocked"));
    std::fflush(stdout);
    auto s = db.prepare(v6 ? "DELETE FROM IPLOG WHERE IL_ADDRTYPE=:1 AND IL_ADDR1=:2 AND IL_ADDR2=:3"
                           : "DELETE FROM IPLOG WHERE IL_ADDRTYPE=:1 AND IL_ADDR1=:2 AND IL_ADDR2 IS NULL");
    s->bindUInt32(&version);
    s->bindUInt32(&a1);
    if (v6)
        s->bindUInt32(&a2);
    s->execute();
    return 0;
}
