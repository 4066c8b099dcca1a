// The push of the change journal to the panel's own name servers and the
// name servers' answers.
//
// Positions: the spool position is raised row by row, after each row has
// gone out (or has been found to be no command at all), so a row whose send
// failed is offered again by the next run instead of being passed over for
// good; NS_LOGPOS follows the answers. A name server whose agent is away is
// passed over without ending the run for the others; its rows wait.
//
// While the process has its pool the raise is kept in memory and
// NS_SPOOLPOS is written later by the server's one-second timer: the push
// runs after a change's COMMIT on the request's thread, before its answer,
// and a write of its own there was a second commit and a second wait for
// the disk on every record change. The push itself starts from the higher
// of the stored position and the one in memory, so a change that follows
// within the second does not send the rows before it again.
//
// What the process loses when it dies is the last second's raises. The
// stored position is then lower than what went out, never higher: it is
// only ever raised for rows already handed to the agent's connection. So
// the first push after the restart offers those rows again instead of
// passing one over. Offering a row again does not spoil the zone: each
// command is built from the panel's data when it is sent (the host's
// current records, the zone as it is now), the rows go out in journal order
// so that a delete and a later add of one name end as the panel has it, and
// the rows an agent has confirmed are gone from the journal (and below
// NS_LOGPOS) and are not repeated at all. Writing the position in the
// change's own transaction instead would store it before the row had gone
// out: a crash between that COMMIT and the send would leave the row behind
// the position for good, and the name server would never learn of it.

#include "server/Dns/DnsLog.h"
#include "server/Dns/DnsZoneData.h"
#include "server/Objects/Servers/ContractSends.h"

#include "common/Crypt.h"
#include "common/TsigKey.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsDns.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cctype>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using nlohmann::json;

namespace {

// A host update waits this long after its zone's addZone was journalled:
// the zone must be on the primary before a dynamic update can reach it.
constexpr long kDeferSeconds = 90;
// A host change the name server refused goes again, rebuilt from the
// panel's data as it is then: most refusals pass (named had not loaded the
// zone yet, was restarting or reloading). First after this long, then after
// twice as long each time; after kRefusalTries refusals (about a quarter of
// an hour) the row stays failed with the name server's reason, since a
// change named refuses for what it is would otherwise go out for ever.
constexpr long kRetryFirstSeconds = 30;
constexpr unsigned kRefusalTries = 6;
// The longest status text kept of an answer (the column's width).
constexpr size_t kStatusMsgBytes = 255;
constexpr int64_t kApexId = -2;

std::string pushText(DB::Row* row, const char* col)
{
    const char* v = row->isNull(col) ? nullptr : row->string(col);
    return v ? v : "";
}

const char* algorithmName(uint32_t algo)
{
    const TsigKey::Algorithm* a = TsigKey::byNumber(static_cast<TsigKey::Algo>(algo));
    return a && algo <= 0xff ? a->name.data() : nullptr;
}

json tsigEntry(const std::string& secret, uint32_t algo)
{
    json entry = {{"secret", secret}};
    if (const char* name = algorithmName(algo))
        entry["algorithm"] = name;
    return entry;
}

bool addressText(const std::string& s)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::vector<std::string> addressLines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        const size_t a = piece.find_first_not_of(" \t\r");
        const size_t b = piece.find_last_not_of(" \t\r");
        if (a != std::string::npos && addressText(piece.substr(a, b - a + 1)))
            out.push_back(piece.substr(a, b - a + 1));
        start = end + 1;
    }
    return out;
}

// An SOA mailbox as the template keeps it: nothing that could leave the
// zone file's field.
bool validEmail(const std::string& s)
{
    if (s.empty() || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || (c != 0 && std::strchr(".@-_+=~&%", c))))
            return false;
    return true;
}

// Cut at a UTF-8 character boundary.
std::string boundedText(const std::string& s)
{
    if (s.size() <= kStatusMsgBytes)
        return s;
    size_t n = kStatusMsgBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

struct NameServer {
    uint64_t id = 0;
    uint64_t serverId = 0;
    uint64_t position = 0;
    std::string key;
    // The HMAC the agent signs its updates with: the one its key was made
    // for (keys made before sha256 became the default are md5 keys).
    std::string algorithm = "hmac-md5";
    bool ownPolicy = false;
};

// One pending journal row with its subdomain, zone and template.
struct JournalRow {
    uint64_t id = 0;
    int objType = 0, event = 0;
    uint64_t objId = 0;
    bool hasDataType = false;
    int dataType = 0;
    bool spooled = false;
    // How often the name server has refused this row.
    unsigned tries = 0;
    std::string data;
    bool hasHost = false;
    uint64_t subdomainId = 0;
    std::string host;
    bool hasZone = false;
    uint64_t zoneId = 0;
    std::string zone;
    uint32_t serial = 0;
    bool dnssec = false;
    bool hasSalt = false;
    std::string salt;
    bool hasTemplate = false;
    uint64_t templateId = 0;
    bool hasPrimary = false;
    uint64_t primary = 0;
    std::string email, master;
    uint32_t refresh = 0, retry = 0, expire = 0, minttl = 0, rrttl = 0;
    json ns;
};

constexpr const char* kRowColumns =
    "SELECT OL_ID, OL_OBJTYPE, OL_OBJID, OL_EVENT, OL_DATA, OL_DATATYPE, OL_SPOOL, OL_TRIES, SD_ID, SD_HOST, D_ID, "
    "D_NAME, D_SERIAL, D_DNSSEC, D_NSEC3SALT, DT_ID, DT_PRISRV, DT_PRINAME, DT_PRITTL, DT_PRIHIDDEN, DT_EMAIL, "
    "DT_REFRESH, DT_RETRY, "
    "DT_EXPIRE, DT_MINTTL, DT_RRTTL, DT_SEC1SRV, DT_SEC1NAME, DT_SEC1TTL, DT_SEC2SRV, DT_SEC2NAME, DT_SEC2TTL, "
    "DT_SEC3SRV, DT_SEC3NAME, DT_SEC3TTL, DT_SEC4SRV, DT_SEC4NAME, DT_SEC4TTL FROM OBJECTLOG "
    "LEFT JOIN SUBDOMAINS ON (OL_OBJTYPE=2 AND SD_ID=OL_OBJID) "
    "LEFT JOIN DOMAINS ON ((OL_OBJTYPE=1 AND D_ID=OL_OBJID) OR (OL_OBJTYPE=2 AND D_ID=SD_DOMAINID)) "
    "LEFT JOIN DNSTEMPLATES ON (DT_ID=D_DNSSETID) ";

// The pending condition of the push for one name server (:1 the name
// server, :2 its position, :3 and :4 now).
constexpr const char* kPending = "WHERE OL_OBJTYPE IN (1, 2) AND OL_SRVTYPE=1 AND OL_SRVID=:1 AND (OL_ID>:2 OR "
                                 "OL_SPOOL<=:3) AND (OL_SPOOL IS NULL OR OL_SPOOL<=:4)";

JournalRow readRow(DB::Row* r)
{
    JournalRow j;
    j.id = r->uint64("OL_ID");
    j.objType = r->int32("OL_OBJTYPE");
    j.event = r->int32("OL_EVENT");
    j.objId = r->uint64("OL_OBJID");
    j.data = pushText(r, "OL_DATA");
    j.hasDataType = !r->isNull("OL_DATATYPE");
    j.dataType = r->int32("OL_DATATYPE");
    j.spooled = !r->isNull("OL_SPOOL");
    j.tries = r->uint32("OL_TRIES");
    j.hasHost = !r->isNull("SD_ID");
    j.subdomainId = r->uint64("SD_ID");
    j.host = pushText(r, "SD_HOST");
    j.hasZone = !r->isNull("D_NAME");
    j.zoneId = r->uint64("D_ID");
    j.zone = pushText(r, "D_NAME");
    j.serial = r->uint32("D_SERIAL");
    j.dnssec = r->uint32("D_DNSSEC") == 1;
    j.hasSalt = !r->isNull("D_NSEC3SALT");
    j.salt = pushText(r, "D_NSEC3SALT");
    j.hasTemplate = !r->isNull("DT_ID");
    j.templateId = r->uint64("DT_ID");
    j.hasPrimary = !r->isNull("DT_PRISRV");
    j.primary = r->uint64("DT_PRISRV");
    j.email = pushText(r, "DT_EMAIL");
    j.master = pushText(r, "DT_PRINAME");
    j.refresh = r->uint32("DT_REFRESH");
    j.retry = r->uint32("DT_RETRY");
    j.expire = r->uint32("DT_EXPIRE");
    j.minttl = r->uint32("DT_MINTTL");
    j.rrttl = r->uint32("DT_RRTTL");
    if (j.hasTemplate)
        j.ns = DnsZoneData::templateNs(r);
    return j;
}

void storeSpool(DB::Connection& conn, uint64_t nsId, uint64_t position)
{
    auto s = conn.prepare("UPDATE NAMESERVERS SET NS_SPOOLPOS=:1 WHERE NS_ID=:2 AND (NS_SPOOLPOS IS NULL OR "
                          "NS_SPOOLPOS<:3)");
    s->bindUInt64(&position);
    s->bindUInt64(&nsId);
    s->bindUInt64(&position);
    s->execute();
}

// The positions handed out and not yet stored, for the pool they were
// handed out under (a new pool is another database: what was kept for the
// old one is dropped, never taken for the new one's).
struct HandedOut {
    std::mutex mtx;
    uint64_t poolSerial = 0;
    std::map<uint64_t, uint64_t> positions;
    std::atomic<bool> pending{false};
    // One write at a time: a slow one must not be overtaken by a later one
    // that then finds its entries gone.
    std::mutex writeMtx;

    // With mtx held.
    void forOurPool()
    {
        if (poolSerial == DbPool::serial())
            return;
        poolSerial = DbPool::serial();
        positions.clear();
        pending = false;
    }
};

HandedOut& handedOut()
{
    // Never destroyed: the pool's last write may run from another static
    // object's end at exit.
    static HandedOut* h = new HandedOut;
    return *h;
}

uint64_t handedOutPosition(uint64_t nsId)
{
    HandedOut& h = handedOut();
    std::lock_guard<std::mutex> lock(h.mtx);
    h.forOurPool();
    const auto it = h.positions.find(nsId);
    return it == h.positions.end() ? 0 : it->second;
}

void raiseSpool(DB::Connection& conn, uint64_t nsId, uint64_t position)
{
    // Without a pool there is no timer to store it later (a tool, a test
    // on a bare connection): stored at once.
    if (!DbPool::instance) {
        storeSpool(conn, nsId, position);
        return;
    }
    HandedOut& h = handedOut();
    std::lock_guard<std::mutex> lock(h.mtx);
    h.forOurPool();
    uint64_t& kept = h.positions[nsId];
    kept = std::max(kept, position);
    h.pending = true;
}

void writeBeforeClose()
{
    if (!DnsLog::spoolPositionsPending() || !DbPool::instance)
        return;
    try {
        DB::Connection db = DbPool::getWriteConnection();
        DnsLog::writeSpoolPositions(db);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, __FILE__, __LINE__, "DNS spool positions not written: %s", e.what());
    }
}

const bool kSpoolWriteRegistered = (DbPool::beforeClose(writeBeforeClose), true);

// Unless its answer came first: a refusal counts the row again and holds
// it anew, which this must not take back.
void clearSpool(DB::Connection& conn, uint64_t id, const DB_TIME& now, unsigned tries)
{
    auto s = conn.prepare("UPDATE OBJECTLOG SET OL_SPOOL=NULL WHERE OL_ID=:1 AND OL_SPOOL<=:2 AND OL_TRIES=:3");
    s->bindUInt64(&id);
    s->bindDateTime(&now);
    s->bindUInt32(&tries);
    s->execute();
}

json mastersOf(DB::Connection& conn, const JournalRow& row)
{
    json masters = json::array();
    if (!row.hasPrimary)
        return masters;
    auto s = conn.prepare("SELECT IP_ADDRESS, IP_NAT FROM NAMESERVERIPS, IPS WHERE NI_NAMESERVERID=:1 AND "
                          "IP_ID=NI_IPID ORDER BY IP_ID");
    s->bindUInt64(&row.primary);
    s->execute();
    while (DB::Row* r = s->fetchRow()) {
        const std::string address = DnsZoneData::publishedAddress(r);
        if (addressText(address))
            masters.push_back(address);
    }
    return masters;
}

bool recentAddZone(DB::Connection& conn, const JournalRow& row, const Date& now)
{
    if (!row.hasPrimary)
        return false;
    auto s = conn.prepare("SELECT OL_ID FROM OBJECTLOG WHERE OL_OBJTYPE=1 AND OL_EVENT=1 AND OL_OBJID=:1 AND "
                          "OL_SRVTYPE=1 AND OL_SRVID=:2 AND OL_TS>=:3");
    const DB_TIME cutoff = (now - DateDiff(0, 0, 0, kDeferSeconds)).toDbTime();
    s->bindUInt64(&row.zoneId);
    s->bindUInt64(&row.primary);
    s->bindDateTime(&cutoff);
    s->execute();
    return s->fetchRow() != nullptr;
}

// The zone's addZone row for its current primary is still in the journal:
// not yet confirmed by the primary's agent (or refused by it).
bool primaryLacksZone(DB::Connection& conn, const JournalRow& row)
{
    if (!row.hasPrimary)
        return false;
    auto s = conn.prepare("SELECT OL_ID FROM OBJECTLOG WHERE OL_OBJTYPE=1 AND OL_EVENT=1 AND OL_OBJID=:1 AND "
                          "OL_SRVTYPE=1 AND OL_SRVID=:2");
    s->bindUInt64(&row.zoneId);
    s->bindUInt64(&row.primary);
    s->execute();
    return s->fetchRow() != nullptr;
}

void deferRow(DB::Connection& conn, uint64_t id, const Date& now)
{
    auto s = conn.prepare("UPDATE OBJECTLOG SET OL_SPOOL=:1 WHERE OL_ID=:2");
    const DB_TIME later = (now + DateDiff(0, 0, 0, kDeferSeconds)).toDbTime();
    s->bindDateTime(&later);
    s->bindUInt64(&id);
    s->execute();
}

// The highest host update of the zone's subdomains for this name server
// after the addZone row: the full zone holds what they carry.
uint64_t hostUpdatesAfter(DB::Connection& conn, const JournalRow& row, uint64_t nsId)
{
    auto s = conn.prepare("SELECT MAX(OL_ID) AS M FROM OBJECTLOG, SUBDOMAINS WHERE OL_OBJTYPE=2 AND OL_EVENT=4 AND "
                          "OL_SRVTYPE=1 AND OL_SRVID=:1 AND OL_ID>:2 AND SD_ID=OL_OBJID AND SD_DOMAINID=:3");
    s->bindUInt64(&nsId);
    s->bindUInt64(&row.id);
    s->bindUInt64(&row.zoneId);
    s->execute();
    DB::Row* r = s->fetchRow();
    return r ? r->uint64("M") : 0;
}

void sendUpdate(Objects::Server& server, const json& body)
{
    // The row and the name it carries: two commands of one push are told
    // apart in the log (a host update and the apex's look alike without).
    // Zone and host names were checked before the command was built.
    if (Log::wants(Log::DEBUG, 0)) {
        const std::string host = body.contains("host") ? ", host '" + body.value("host", "") + "'" : "";
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Sending 'dns.update' qvcp request (%s, serverID=%lu, row %lld, zone '%s'%s)",
            body.value("cmd", "").c_str(), static_cast<unsigned long>(server.getId()),
            static_cast<long long>(body.value("id", int64_t{0})), body.value("zone", "").c_str(), host.c_str());
    }
    Objects::AgentOutbox::send(server, QvcpPacket("QV.dns.update", body));
}

void zoneRejected(const JournalRow& row, const char* what)
{
    Log::logf(Log::WARNING, 0, nullptr, 0, "DNS journal row %lu not sent: %s", static_cast<unsigned long>(row.id),
        what);
}

bool hostExists(DB::Connection& conn, uint64_t zoneId, const std::string& host)
{
    auto s = conn.prepare("SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=:2");
    s->bindUInt64(&zoneId);
    s->bindString(host.c_str());
    s->execute();
    return s->fetchRow() != nullptr;
}

void dropRow(DB::Connection& conn, uint64_t id)
{
    auto d = conn.prepare("DELETE FROM OBJECTLOG WHERE OL_ID=:1");
    d->bindUInt64(&id);
    d->execute();
}

// Builds and sends the commands of one journal row; false when the row is
// deferred (and so not handed out yet).
bool pushRow(DB::Connection& conn, Objects::Server& server, const NameServer& ns, const JournalRow& row,
    const Date& now)
{
    const bool toPrimary = row.hasPrimary && row.primary == ns.id;
    if (row.objType == DnsLog::OBJ_HOST) {
        if (row.event != DnsLog::HOST_UPDATE || !row.hasZone)
            return true;
        if (!DnsZoneData::validZone(row.zone) || !DnsZoneData::validHost(row.host)) {
            zoneRejected(row, "no valid zone or host name");
            return true;
        }
        // The zone's confirmation releases it sooner. One that lands
        // between the look and the hold comes too early to release it: a
        // second look after the hold sends it (once more, should the
        // release have caught it too).
        if (!row.spooled && recentAddZone(conn, row, now)) {
            deferRow(conn, row.id, now);
            if (recentAddZone(conn, row, now)) {
                // When no confirmation comes (the answer lost), the timer
                // sends it at the hold's end: no other change may follow.
                DnsLog::retryAfter(now.toEpoch() + kDeferSeconds);
                return false;
            }
        }
        const uint32_t type = row.hasDataType ? static_cast<uint32_t>(row.dataType) : 0;
        sendUpdate(server, {{"cmd", "updateSubdomain"}, {"id", row.id}, {"key", ns.key}, {"algorithm", ns.algorithm}, {"zone", row.zone},
                               {"host", row.host}, {"ttl", row.rrttl},
                               {"data", DnsZoneData::hostUpdate(conn, row.subdomainId, type, row.host.empty())}});
        return true;
    }

    switch (row.event) {
    case DnsLog::ADD_ZONE:
    case DnsLog::UPDATE_ZONE: {
        if (!row.hasZone)
            return true;
        if (!DnsZoneData::validZone(row.zone)) {
            zoneRejected(row, "no valid zone name");
            return true;
        }
        const char* cmd = row.event == DnsLog::ADD_ZONE ? "addZone" : "updateZone";
        if (!toPrimary && row.event == DnsLog::ADD_ZONE && primaryLacksZone(conn, row)) {
            // A secondary that asks for the transfer before the primary has
            // loaded the zone is refused and tries again only at its retry
            // time (a minute for BIND), whatever the primary's notify says
            // meanwhile. The primary's answer releases the row; the hold's
            // time only bounds how long a row waits should that answer
            // never come.
            deferRow(conn, row.id, now);
            // The primary's answer may have landed between the look and the
            // hold, too early to release this row: a second look sends it.
            if (primaryLacksZone(conn, row))
                return false;
        }
        if (!toPrimary) {
            sendUpdate(server, {{"cmd", cmd}, {"id", row.id}, {"zone", row.zone}, {"type", "slave"},
                                   {"masters", mastersOf(conn, row)}});
            return true;
        }
        json body = {{"cmd", cmd}, {"id", row.id}, {"zone", row.zone}, {"type", "master"}};
        json transfer = DnsLog::getZoneMasterData(conn, row.templateId);
        if (!transfer.is_null())
            body["transfer"] = std::move(transfer);
        const bool withDnssec = row.dnssec && !(row.event == DnsLog::UPDATE_ZONE && row.hasDataType &&
                                                    row.dataType == 1);
        json dnssec = withDnssec ? DnsLog::getMasterDnssecData(conn, row.zoneId) : json();
        const bool dnssecSent = !dnssec.is_null() && !dnssec.empty();
        const json nsec3 = (dnssecSent && !ns.ownPolicy) ? DnsZoneData::nsec3param(row.salt.c_str()) : json();
        if (dnssecSent)
            body["dnssec"] = std::move(dnssec);

        if (row.event == DnsLog::ADD_ZONE) {
            if (!validEmail(row.email) || !DnsZoneData::validTarget(row.master)) {
                zoneRejected(row, "no valid SOA mailbox or primary name in the DNS template");
                return true;
            }
            body["refresh"] = row.refresh;
            body["retry"] = row.retry;
            body["expire"] = row.expire;
            body["minttl"] = row.minttl;
            body["rrttl"] = row.rrttl;
            body["email"] = row.email;
            body["master"] = row.master;
            body["serial"] = row.serial;
            body["rr"] = DnsZoneData::fullZone(conn, row.zoneId, row.ns, nsec3);
            if (uint64_t logposMax = hostUpdatesAfter(conn, row, ns.id))
                body["logposMax"] = logposMax;
            sendUpdate(server, body);
            return true;
        }

        // The apex records that go with a zone update travel first, as a
        // dynamic update of their own. Their answers carry the id -2, which
        // records the status only: an id-less answer would clear the key
        // flag as if the keys had arrived.
        json apex = json::object();
        if (!nsec3.is_null())
            apex["nsec3param"] = nsec3;
        if (!row.hasDataType || row.dataType == 0 || row.dataType == 1)
            apex["ns"] = row.ns;
        if (!apex.empty())
            sendUpdate(server, {{"cmd", "updateSubdomain"}, {"id", kApexId}, {"key", ns.key}, {"algorithm", ns.algorithm}, {"zone", row.zone},
                                   {"host", ""}, {"ttl", row.rrttl}, {"data", apex}});
        sendUpdate(server, body);
        if (!row.dnssec && !ns.ownPolicy)
            sendUpdate(server, {{"cmd", "updateSubdomain"}, {"id", kApexId}, {"key", ns.key}, {"algorithm", ns.algorithm}, {"zone", row.zone},
                                   {"host", ""}, {"ttl", row.rrttl}, {"data", {{"dnskey", nullptr}}}});
        return true;
    }
    case DnsLog::DEL_ZONE:
        if (!DnsZoneData::validZone(row.data)) {
            zoneRejected(row, "no valid zone name");
            return true;
        }
        sendUpdate(server, {{"cmd", "delZone"}, {"id", row.id}, {"zone", row.data},
                               {"type", toPrimary ? "master" : "slave"}});
        return true;
    case DnsLog::HOST_DELETE:
        if (!row.hasZone)
            return true;
        if (!DnsZoneData::validZone(row.zone) || row.data.empty() || !DnsZoneData::validHost(row.data)) {
            zoneRejected(row, "no valid zone or host name");
            return true;
        }
        // A refused removal goes again after the rows behind it: when the
        // name has been made again meanwhile, the removal would take the
        // new host's records, which its own rows have put there.
        if (row.tries > 0 && hostExists(conn, row.zoneId, row.data)) {
            dropRow(conn, row.id);
            return true;
        }
        sendUpdate(server, {{"cmd", "updateSubdomain"}, {"id", row.id}, {"key", ns.key}, {"algorithm", ns.algorithm}, {"zone", row.zone},
                               {"host", row.data}, {"ttl", 0}});
        return true;
    default:
        return true;
    }
}

// Of identical pending changes only the last is sent: a later row up to
// max with the same object, server, event and data type (rows whose data
// type is NULL compare unequal and are all sent).
bool supersededRow(DB::Connection& conn, const NameServer& ns, const JournalRow& row, uint64_t max)
{
    if (!row.hasDataType)
        return false;
    auto s = conn.prepare("SELECT OL_ID FROM OBJECTLOG WHERE OL_ID>:1 AND OL_ID<=:2 AND OL_OBJTYPE=:3 AND "
                          "OL_OBJID=:4 AND OL_SRVTYPE=1 AND OL_SRVID=:5 AND OL_EVENT=:6 AND OL_DATATYPE=:7");
    const int32_t objType = row.objType, event = row.event, dataType = row.dataType;
    s->bindUInt64(&row.id);
    s->bindUInt64(&max);
    s->bindInt32(&objType);
    s->bindUInt64(&row.objId);
    s->bindUInt64(&ns.id);
    s->bindInt32(&event);
    s->bindInt32(&dataType);
    s->execute();
    return s->fetchRow() != nullptr;
}

// One push at a time for each name server. Two at once each build a host's
// row from the panel's data as they find it, and the older build could
// reach the agent after the newer one: named would then serve what the
// panel has since changed, with the panel showing it confirmed. Held from
// reading the rows to the last packet's hand-over to the agent's
// connection, whose queue keeps that order. A process-wide lock is enough:
// only the panel process the agent is logged in to can send to it.
// Never freed: a push may run from another static object's end at exit.
std::mutex& pushMutex(uint64_t nsId)
{
    static std::mutex* guard = new std::mutex;
    static auto* mutexes = new std::map<uint64_t, std::unique_ptr<std::mutex>>;
    std::lock_guard<std::mutex> lock(*guard);
    std::unique_ptr<std::mutex>& m = (*mutexes)[nsId];
    if (!m)
        m = std::make_unique<std::mutex>();
    return *m;
}

// The full zones out with an agent, by the push that sent them. A refused
// full zone goes again with the next push, rebuilt from the panel's data;
// but a push that ran while its send was out passed it over (it had been
// handed out), and so did the change that push was for: the zone's mend
// would wait, unsent, for whatever change came next. So the refusal of a
// send that a later push crossed sends it again at once.
class ZonesOut {
public:
    // One push's turn for its name server, under its pushMutex.
    class Turn {
    public:
        Turn(ZonesOut& out, const NameServer& ns) : out_(out), nsId_(ns.id), serverId_(ns.serverId)
        {
            std::lock_guard<std::mutex> lock(out_.mtx_);
            number_ = ++out_.pushes_[nsId_];
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        // Before the send: its answer may be booked before the call returns.
        void sending(uint64_t rowId)
        {
            std::lock_guard<std::mutex> lock(out_.mtx_);
            if (out_.sent_.size() >= kMaxKept && !out_.sent_.count(rowId))
                out_.sent_.erase(out_.sent_.begin());
            out_.sent_[rowId] = {nsId_, serverId_, number_};
        }
        void notSent(uint64_t rowId) { out_.answered(rowId); }

    private:
        ZonesOut& out_;
        uint64_t nsId_, serverId_;
        uint64_t number_ = 0;
    };

    // A send as an answer finds it, looked at before the answer's booking.
    struct Look {
        uint64_t nsId = 0, serverId = 0, push = 0;
    };
    std::optional<Look> look(uint64_t rowId)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        const auto it = sent_.find(rowId);
        if (it == sent_.end())
            return std::nullopt;
        return Look{it->second.nsId, it->second.serverId, it->second.push};
    }
    // After the refusal's COMMIT: whether the zone must go again now, as a
    // push began after the send and before the COMMIT, which did not see
    // the refusal's mark.
    bool refusalMissed(uint64_t rowId, const Look& seen)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        const auto it = sent_.find(rowId);
        if (it != sent_.end() && it->second.push == seen.push)
            sent_.erase(it);
        return pushes_[seen.nsId] > seen.push;
    }
    void answered(uint64_t rowId)
    {
        std::lock_guard<std::mutex> lock(mtx_);
        sent_.erase(rowId);
    }

private:
    // Sends whose answers never come (the agent gone) are forgotten, the
    // oldest first; what they lose is this quicker second send alone.
    static constexpr size_t kMaxKept = 4096;
    struct Sent {
        uint64_t nsId = 0, serverId = 0, push = 0;
    };
    std::mutex mtx_;
    // Each name server's pushes so far.
    std::map<uint64_t, uint64_t> pushes_;
    std::map<uint64_t, Sent> sent_;
};

ZonesOut& zonesOut()
{
    // Never destroyed, as the push mutexes.
    static ZonesOut* out = new ZonesOut;
    return *out;
}

void pushNameServer(DB::Connection& conn, const NameServer& ns)
{
    Objects::Server::Ptr server = Objects::Server::get(conn, static_cast<unsigned long>(ns.serverId), "en");
    if (!server->isConnected()) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "DNS journal of name server %lu waits: its agent is not connected",
            static_cast<unsigned long>(ns.id));
        return;
    }
    std::lock_guard<std::mutex> inOrder(pushMutex(ns.id));
    ZonesOut::Turn turn(zonesOut(), ns);
    // A push that ran while this one waited has handed its rows out.
    const uint64_t position = std::max(ns.position, handedOutPosition(ns.id));
    const Date now;
    const DB_TIME nowDb = now.toDbTime();
    uint64_t max = 0;
    {
        const std::string sql = std::string("SELECT MAX(OL_ID) AS M FROM OBJECTLOG ") + kPending;
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&ns.id);
        s->bindUInt64(&position);
        s->bindDateTime(&nowDb);
        s->bindDateTime(&nowDb);
        s->execute();
        DB::Row* r = s->fetchRow();
        max = r ? r->uint64("M") : 0;
    }
    if (max == 0)
        return;
    std::vector<JournalRow> rows;
    {
        const std::string sql = std::string(kRowColumns) + kPending + " AND OL_ID<=:5 ORDER BY OL_ID";
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&ns.id);
        s->bindUInt64(&position);
        s->bindDateTime(&nowDb);
        s->bindDateTime(&nowDb);
        s->bindUInt64(&max);
        s->execute();
        while (DB::Row* r = s->fetchRow())
            rows.push_back(readRow(r));
    }
    // Whether a later row supersedes one: asked row by row, the journal of
    // a new zone of thousands of hosts read the square of its length. When
    // every row of the range was loaded (none held back or handed out
    // between them), the loaded rows answer it; otherwise each row asks.
    bool allLoaded = false;
    if (!rows.empty()) {
        auto s = conn.prepare("SELECT COUNT(*) AS N FROM OBJECTLOG WHERE OL_OBJTYPE IN (1, 2) AND OL_SRVTYPE=1 AND "
                              "OL_SRVID=:1 AND OL_ID>:2 AND OL_ID<=:3");
        s->bindUInt64(&ns.id);
        s->bindUInt64(&rows.front().id);
        s->bindUInt64(&max);
        s->execute();
        DB::Row* r = s->fetchRow();
        allLoaded = r && r->uint64("N") == rows.size() - 1;
    }
    std::map<std::tuple<int, uint64_t, int, int>, uint64_t> latest;
    for (const JournalRow& row : rows)
        if (row.hasDataType) {
            uint64_t& last = latest[{row.objType, row.objId, row.event, row.dataType}];
            last = std::max(last, row.id);
        }
    const auto superseded = [&](const JournalRow& row) {
        if (!allLoaded)
            return supersededRow(conn, ns, row, max);
        return row.hasDataType && latest[{row.objType, row.objId, row.event, row.dataType}] > row.id;
    };
    // Rows folded into a later one are covered by its position once it has
    // gone out; a deferred row keeps the position where it is.
    for (const JournalRow& row : rows) {
        if (superseded(row)) {
            raiseSpool(conn, ns.id, row.id);
            // A refused row that a later one covers is done with: the later
            // one carries the host as it is, and its refusal its own reason.
            if (row.tries > 0)
                dropRow(conn, row.id);
            continue;
        }
        const bool fullZone = row.objType == DnsLog::OBJ_ZONE && row.event == DnsLog::ADD_ZONE;
        if (fullZone)
            turn.sending(row.id);
        if (!pushRow(conn, *server, ns, row, now)) {
            if (fullZone)
                turn.notSent(row.id);
            continue;
        }
        raiseSpool(conn, ns.id, row.id);
        // A row that was held (or refused) has gone out now: the mark that
        // brought it back below the position must not send it again with
        // every later push before its answer arrives.
        if (row.spooled)
            clearSpool(conn, row.id, nowDb, row.tries);
    }
}

// The primary nsId has confirmed the zone: its secondaries' addZone rows
// held for it are due now. Only the zone's current primary releases them; a
// secondary confirming its own copy holds nothing back.
bool releaseSecondaries(DB::Connection& conn, uint64_t zoneId, uint64_t nsId)
{
    auto s = conn.prepare("UPDATE OBJECTLOG SET OL_SPOOL=:1 WHERE OL_OBJTYPE=1 AND OL_EVENT=1 AND OL_OBJID=:2 AND "
                          "OL_SRVTYPE=1 AND OL_SRVID<>:3 AND OL_SPOOL IS NOT NULL AND :4 IN (SELECT DT_PRISRV FROM "
                          "DOMAINS, DNSTEMPLATES WHERE D_ID=:5 AND DT_ID=D_DNSSETID)");
    const DB_TIME now = Date().toDbTime();
    s->bindDateTime(&now);
    s->bindUInt64(&zoneId);
    s->bindUInt64(&nsId);
    s->bindUInt64(&nsId);
    s->bindUInt64(&zoneId);
    s->execute();
    return s->affectedRows() > 0;
}

// What an agent's answer says, checked.
struct Answer {
    uint64_t serverId = 0;
    bool ok = false;
    int64_t id = -1;
    std::string message;
    bool hasLogposMax = false;
    uint64_t logposMax = 0;
};

// What is to be done once the answer's transaction has committed.
struct AnswerEffects {
    bool hostConfirmed = false;
    bool heldReleased = false;
    // When a refused row is due again (0: none).
    time_t retryAt = 0;
};

// The seconds before a row refused `tries` times goes again.
long retrySeconds(unsigned tries)
{
    return kRetryFirstSeconds << std::min(tries - 1, 16u);
}

// The row was a host change of one of this server's name servers: it is
// held for its next try, or, refused too often, left failed. The row's
// count is read under its lock: two refusals of one row at once (two
// pushes may send it twice) must count two.
time_t refuseHostRow(DB::Connection& conn, const Answer& said)
{
    const uint64_t rowId = static_cast<uint64_t>(said.id);
    unsigned tries = 0;
    bool update = false;
    {
        auto s = conn.prepare("SELECT OL_TRIES, OL_OBJTYPE FROM OBJECTLOG, NAMESERVERS WHERE OL_ID=:1 AND OL_SRVTYPE=1 "
                              "AND ((OL_OBJTYPE=2 AND OL_EVENT=4) OR (OL_OBJTYPE=1 AND OL_EVENT=5)) AND "
                              "NS_ID=OL_SRVID AND NS_SERVERID=:2 FOR UPDATE");
        s->bindUInt64(&rowId);
        s->bindUInt64(&said.serverId);
        s->execute();
        DB::Row* r = s->fetchRow();
        if (!r)
            return 0;
        tries = std::min(r->uint32("OL_TRIES"), kRefusalTries - 1) + 1;
        update = r->int32("OL_OBJTYPE") == DnsLog::OBJ_HOST;
    }
    const Date now;
    const bool again = tries < kRefusalTries;
    const Date due = now + DateDiff(0, 0, 0, again ? retrySeconds(tries) : 0);
    const DB_TIME dueDb = due.toDbTime();
    // A host update keeps the refusal in its row, as a refused zone does;
    // a removal's data is the name it removes.
    const std::string refusal = said.message.empty() ? std::string("refused") : said.message;
    auto u = conn.prepare(update ? "UPDATE OBJECTLOG SET OL_TRIES=:1, OL_SPOOL=:2, OL_DATA=:3 WHERE OL_ID=:4"
                                 : "UPDATE OBJECTLOG SET OL_TRIES=:1, OL_SPOOL=:2 WHERE OL_ID=:3");
    u->bindUInt32(&tries);
    u->bindDateTime(again ? &dueDb : nullptr);
    if (update)
        u->bindString(refusal.c_str());
    u->bindUInt64(&rowId);
    u->execute();
    if (again)
        return due.toEpoch();
    Log::logf(Log::WARNING, 0, nullptr, 0, "DNS journal row %lu given up after %u refusals: %s",
        static_cast<unsigned long>(rowId), tries, refusal.c_str());
    return 0;
}

// A confirmed host update carried the host's records as they were when it
// went out: the refused updates of that host before it (of its record type,
// or of any when it carried all) are done with it.
void hostUpdateCovers(DB::Connection& conn, uint64_t rowId, uint64_t subdomainId, uint64_t nsId, int dataType)
{
    auto d = conn.prepare("DELETE FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_EVENT=4 AND OL_OBJID=:1 AND OL_SRVTYPE=1 "
                          "AND OL_SRVID=:2 AND OL_ID<:3 AND OL_TRIES>0 AND (OL_DATATYPE=:4 OR :5=0)");
    const int32_t type = dataType;
    d->bindUInt64(&subdomainId);
    d->bindUInt64(&nsId);
    d->bindUInt64(&rowId);
    d->bindInt32(&type);
    d->bindInt32(&type);
    d->execute();
}

AnswerEffects applyAnswer(DB::Connection& conn, const Answer& said)
{
    AnswerEffects effects;
    const bool ok = said.ok;
    const int64_t id = said.id;
    {
        std::string sql = "UPDATE NAMESERVERS SET NS_STATUS=:1, NS_STATUSMSG=:2";
        if (ok && id >= 0)
            sql += ", NS_LOGPOS=:3";
        else if (ok && id == -1)
            sql += ", NS_UPDATEKEYS=0";
        sql += ok && id >= 0 ? " WHERE NS_SERVERID=:4" : " WHERE NS_SERVERID=:3";
        auto s = conn.prepare(sql.c_str());
        const uint32_t code = ok ? 3 : 4;
        s->bindUInt32(&code);
        s->bindString(said.message.c_str());
        if (ok && id >= 0)
            s->bindInt64(&id);
        s->bindUInt64(&said.serverId);
        s->execute();
    }
    if (!ok && id > 0) {
        // A zone the name server refused to load (its check failed) is
        // not there for the updates that follow: its addZone row waits
        // at the head of the journal, is sent again, rebuilt from the
        // panel's current data, with the next push, and keeps the
        // refusal for the zone's own view.
        const uint64_t rowId = static_cast<uint64_t>(id);
        auto s = conn.prepare("UPDATE OBJECTLOG SET OL_SPOOL=:1, OL_DATA=:2 WHERE OL_ID=:3 AND OL_OBJTYPE=1 "
                              "AND OL_EVENT=1 AND OL_SRVTYPE=1 AND OL_SRVID IN (SELECT NS_ID FROM "
                              "NAMESERVERS WHERE NS_SERVERID=:4)");
        const DB_TIME now = Date().toDbTime();
        const std::string refusal = said.message.empty() ? std::string("refused") : said.message;
        s->bindDateTime(&now);
        s->bindString(refusal.c_str());
        s->bindUInt64(&rowId);
        s->bindUInt64(&said.serverId);
        s->execute();
        s.reset();
        effects.retryAt = refuseHostRow(conn, said);
    }
    if (ok && id > 0) {
        // Only a row of one of this server's own name servers: an answer
        // acknowledges what was sent to it, never another server's rows.
        const uint64_t rowId = static_cast<uint64_t>(id);
        auto s = conn.prepare("SELECT OL_ID, OL_OBJTYPE, OL_OBJID, OL_EVENT, OL_SRVID, OL_DATATYPE FROM OBJECTLOG, "
                              "NAMESERVERS WHERE OL_ID=:1 AND OL_SRVTYPE=1 AND NS_ID=OL_SRVID AND "
                              "NS_SERVERID=:2");
        s->bindUInt64(&rowId);
        s->bindUInt64(&said.serverId);
        s->execute();
        DB::Row* r = s->fetchRow();
        if (!r)
            return effects;
        const int objType = r->int32("OL_OBJTYPE"), event = r->int32("OL_EVENT");
        const int dataType = r->isNull("OL_DATATYPE") ? 0 : r->int32("OL_DATATYPE");
        effects.hostConfirmed = objType == DnsLog::OBJ_HOST;
        const bool addZone = event == DnsLog::ADD_ZONE && objType == DnsLog::OBJ_ZONE;
        const uint64_t objId = r->uint64("OL_OBJID"), nsId = r->uint64("OL_SRVID");
        s.reset();
        if (addZone && said.hasLogposMax && said.logposMax > rowId) {
            auto d = conn.prepare("DELETE FROM OBJECTLOG WHERE OL_OBJTYPE=2 AND OL_SRVTYPE=1 AND "
                                  "OL_EVENT=4 AND OL_SRVID=:1 AND OL_ID>:2 AND OL_ID<=:3 AND OL_OBJID IN "
                                  "(SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:4)");
            d->bindUInt64(&nsId);
            d->bindUInt64(&rowId);
            d->bindUInt64(&said.logposMax);
            d->bindUInt64(&objId);
            d->execute();
        }
        if (objType == DnsLog::OBJ_HOST && event == DnsLog::HOST_UPDATE)
            hostUpdateCovers(conn, rowId, objId, nsId, dataType);
        dropRow(conn, rowId);
        if (addZone) {
            // The host changes held back while the zone was not yet
            // on the name server can go now: without this they
            // waited for the next change of any zone.
            auto u = conn.prepare("UPDATE OBJECTLOG SET OL_SPOOL=:1 WHERE OL_OBJTYPE=2 AND OL_SRVTYPE=1 "
                                  "AND OL_SRVID=:2 AND OL_SPOOL>:3 AND OL_OBJID IN (SELECT SD_ID FROM "
                                  "SUBDOMAINS WHERE SD_DOMAINID=:4)");
            const DB_TIME now = Date().toDbTime();
            u->bindDateTime(&now);
            u->bindUInt64(&nsId);
            u->bindDateTime(&now);
            u->bindUInt64(&objId);
            u->execute();
            effects.heldReleased = u->affectedRows() > 0;
            effects.heldReleased = releaseSecondaries(conn, objId, nsId) || effects.heldReleased;
        }
    }
    return effects;
}

} // namespace

void DnsLog::updateDns(DB::Connection& conn, uint64_t templateId)
{
    updateTsigKeys(conn);
    std::vector<NameServer> servers;
    try {
        // The template's own name servers: its primary and the own
        // secondaries (external ones follow by zone transfer).
        std::vector<uint64_t> wanted;
        if (templateId) {
            auto t = conn.prepare("SELECT DT_PRISRV, DT_SEC1TYPE, DT_SEC1SRV, DT_SEC2TYPE, DT_SEC2SRV, DT_SEC3TYPE, "
                                  "DT_SEC3SRV, DT_SEC4TYPE, DT_SEC4SRV FROM DNSTEMPLATES WHERE DT_ID=:1");
            t->bindUInt64(&templateId);
            t->execute();
            if (DB::Row* r = t->fetchRow()) {
                if (!r->isNull("DT_PRISRV"))
                    wanted.push_back(r->uint64("DT_PRISRV"));
                for (int n = 1; n <= 4; ++n) {
                    const std::string slot = "DT_SEC" + std::to_string(n);
                    if (r->uint32((slot + "TYPE").c_str()) == 0 && !r->isNull((slot + "SRV").c_str()))
                        wanted.push_back(r->uint64((slot + "SRV").c_str()));
                }
            }
            if (wanted.empty())
                return;
        }
        auto s = conn.prepare("SELECT NS_ID, NS_SERVERID, NS_LOGPOS, NS_SPOOLPOS, NS_TSIG, NS_TSIG_ALGO, NS_FLAGS FROM "
                              "NAMESERVERS, SERVERS WHERE NS_FOUND=1 AND SRV_ID=NS_SERVERID AND SRV_CONNECTTS IS "
                              "NOT NULL ORDER BY NS_ID");
        s->execute();
        while (DB::Row* r = s->fetchRow()) {
            NameServer ns;
            ns.id = r->uint64("NS_ID");
            if (templateId && std::find(wanted.begin(), wanted.end(), ns.id) == wanted.end())
                continue;
            ns.serverId = r->uint64("NS_SERVERID");
            const int64_t stored = std::max<int64_t>(0, std::max(r->int64("NS_LOGPOS"), r->int64("NS_SPOOLPOS")));
            ns.position = std::max(static_cast<uint64_t>(stored), handedOutPosition(ns.id));
            ns.key = r->isNull("NS_TSIG") ? "" : Crypt::decrypt(pushText(r, "NS_TSIG"));
            if (const char* name = algorithmName(r->uint32("NS_TSIG_ALGO")))
                ns.algorithm = name;
            ns.ownPolicy = (r->uint32("NS_FLAGS") & 2) != 0;
            servers.push_back(std::move(ns));
        }
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update Dns Entries: DB Error: %s", e.what());
        return;
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update Dns Entries: %s", e.what());
        return;
    }
    // One name server's failure (its agent gone mid-run, a broken row) ends
    // its own pass only; the others still get their rows.
    for (const NameServer& ns : servers) {
        try {
            pushNameServer(conn, ns);
        } catch (const DB::DBException& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update Dns Entries: DB Error: %s", e.what());
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update Dns Entries: %s", e.what());
        }
    }
}

void DnsLog::updateTsigKeys(DB::Connection& conn)
{
    try {
        struct KeyServer {
            uint64_t id, serverId;
            bool hasTsig;
            std::string tsig;
            uint32_t algo;
        };
        std::vector<KeyServer> list;
        {
            auto s = conn.prepare("SELECT NS_ID, NS_SERVERID, NS_TSIG, NS_TSIG_ALGO FROM NAMESERVERS WHERE "
                                  "NS_FOUND=1 AND NS_MANAGED=1 AND NS_UPDATEKEYS=1 ORDER BY NS_ID");
            s->execute();
            while (DB::Row* r = s->fetchRow())
                list.push_back({r->uint64("NS_ID"), r->uint64("NS_SERVERID"), !r->isNull("NS_TSIG"),
                    pushText(r, "NS_TSIG"), r->uint32("NS_TSIG_ALGO")});
        }
        // One name server whose keys cannot go out does not keep them from
        // the others.
        for (const KeyServer& k : list) {
            try {
                json keys = json::object(), servers = json::object();
                if (k.hasTsig)
                    keys["Quintovale"] = tsigEntry(Crypt::decrypt(k.tsig), k.algo);
                {
                    auto s = conn.prepare("SELECT TK_NAME, TK_KEY, TK_ALGO FROM TSIGKEYS WHERE TK_MASTER_SRV=:1 OR "
                                          "TK_SLAVE_SRV=:2 ORDER BY TK_NAME");
                    s->bindUInt64(&k.id);
                    s->bindUInt64(&k.id);
                    s->execute();
                    while (DB::Row* r = s->fetchRow())
                        if (DnsZoneData::validZone(pushText(r, "TK_NAME")))
                            keys[pushText(r, "TK_NAME")] = tsigEntry(Crypt::decrypt(pushText(r, "TK_KEY")),
                                r->uint32("TK_ALGO"));
                }
                {
                    auto s = conn.prepare(
                        "SELECT DISTINCT ENS_AUTH, ENS_AUTH_IPS, ENS_AUTH_TSIG_KEY, ENS_AUTH_TSIG_ALGO, "
                        "ENS_AUTH_TSIG_NAME FROM EXTNAMESERVERS, DNSTEMPLATES WHERE DT_PRISRV=:1 AND ("
                        "(DT_SEC1TYPE=1 AND ENS_ID=DT_SEC1SRV) OR (DT_SEC2TYPE=1 AND ENS_ID=DT_SEC2SRV) OR "
                        "(DT_SEC3TYPE=1 AND ENS_ID=DT_SEC3SRV) OR (DT_SEC4TYPE=1 AND ENS_ID=DT_SEC4SRV))");
                    s->bindUInt64(&k.id);
                    s->execute();
                    while (DB::Row* r = s->fetchRow()) {
                        const std::string name = pushText(r, "ENS_AUTH_TSIG_NAME");
                        // A customer names the keys of his external secondaries:
                        // a name that is no key name never reaches the name
                        // server's configuration.
                        if (!(r->uint32("ENS_AUTH") & 2) || !DnsZoneData::validZone(name))
                            continue;
                        if (!r->isNull("ENS_AUTH_TSIG_NAME") && !r->isNull("ENS_AUTH_TSIG_KEY"))
                            keys[name] = tsigEntry(Crypt::decrypt(pushText(r, "ENS_AUTH_TSIG_KEY")),
                                r->uint32("ENS_AUTH_TSIG_ALGO"));
                        if (!r->isNull("ENS_AUTH_IPS"))
                            for (const std::string& ip : addressLines(pushText(r, "ENS_AUTH_IPS")))
                                servers[ip] = name;
                    }
                }
                {
                    auto s = conn.prepare(
                        "SELECT DISTINCT IP_ADDRESS, IP_NAT, TK_NAME FROM TSIGKEYS, NAMESERVERIPS, IPS WHERE "
                        "((TK_MASTER_SRV=:1 AND NI_NAMESERVERID=TK_SLAVE_SRV) OR (TK_SLAVE_SRV=:2 AND "
                        "NI_NAMESERVERID=TK_MASTER_SRV)) AND IP_ID=NI_IPID ORDER BY TK_NAME, IP_ADDRESS");
                    s->bindUInt64(&k.id);
                    s->bindUInt64(&k.id);
                    s->execute();
                    while (DB::Row* r = s->fetchRow()) {
                        const std::string address = DnsZoneData::publishedAddress(r);
                        if (addressText(address) && DnsZoneData::validZone(pushText(r, "TK_NAME")))
                            servers[address] = pushText(r, "TK_NAME");
                    }
                }
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Sending 'dns.update' qvcp request (updateKeys, serverID=%i)",
                    static_cast<int>(k.serverId));
                json body = {{"cmd", "updateKeys"}, {"id", -1}};
                if (!keys.empty())
                    body["keys"] = std::move(keys);
                if (!servers.empty())
                    body["servers"] = std::move(servers);
                Objects::Server::Ptr server = Objects::Server::get(conn, static_cast<unsigned long>(k.serverId), "en");
                // An agent that is away gets the keys with a later push: the
                // flag stays until an answer clears it.
                Objects::AgentOutbox::offer(*server, QvcpPacket("QV.dns.update", body));
            } catch (const DB::DBException& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update TSIG Keys: DB Error: %s", e.what());
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update TSIG Keys: %s", e.what());
            }
        }
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update TSIG Keys: DB Error: %s", e.what());
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update TSIG Keys: %s", e.what());
    }
}

void DnsLog::handleUpdateStatus(QvcpRequest& request, json& answer)
{
    // Everything an agent says is checked before anything is written.
    if (!answer.is_object())
        throw std::invalid_argument(std::string("type must be object, but is ") + answer.type_name());
    const auto status = answer.find("status");
    if (status == answer.end() || !status->is_boolean())
        throw std::invalid_argument(std::string("type must be boolean, but is ") +
            (status == answer.end() ? "null" : status->type_name()));
    const bool ok = status->get<bool>();
    int64_t id = -1;
    if (const auto it = answer.find("id"); it != answer.end()) {
        if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
            id = static_cast<int64_t>(it->get<uint64_t>());
        else if (it->is_number_integer() && !it->is_number_unsigned())
            id = it->get<int64_t>();
        else
            throw std::invalid_argument(std::string("type must be number, but is ") + it->type_name());
    }
    std::string message;
    for (const char* key : {"msg", "detail"}) {
        const auto it = answer.find(key);
        if (it == answer.end())
            continue;
        if (!it->is_string())
            throw std::invalid_argument(std::string("type must be string, but is ") + it->type_name());
        message = boundedText(it->get<std::string>());
        break;
    }
    bool hasLogposMax = false;
    uint64_t logposMax = 0;
    if (const auto it = answer.find("logposMax"); it != answer.end()) {
        if (!it->is_number_unsigned())
            throw std::invalid_argument(std::string("type must be number, but is ") + it->type_name());
        hasLogposMax = true;
        logposMax = it->get<uint64_t>();
    }

    Objects::Server::Ptr server = Objects::Server::get(request);
    const Answer said{server->getId(), ok, id, message, hasLogposMax, logposMax};
    // Only this server's own send: another's answer about it changes nothing.
    std::optional<ZonesOut::Look> zoneOut = id > 0 ? zonesOut().look(static_cast<uint64_t>(id)) : std::nullopt;
    if (zoneOut && zoneOut->serverId != server->getId())
        zoneOut.reset();
    AnswerEffects effects;
    DB::Connection conn;
    DB::runAgainOnConflict("booking of a DNS answer", [&] {
        conn = DbPool::getConnection();
        DB::Transaction tx(conn);
        effects = applyAnswer(conn, said);
        tx.commit();
    });
    if (effects.retryAt)
        DnsLog::retryAfter(effects.retryAt);
    // A certificate's challenge records are host changes.
    if (effects.hostConfirmed)
        Objects::TlsDns::nameServerConfirmed(conn);
    if (zoneOut && ok)
        zonesOut().answered(static_cast<uint64_t>(id));
    // A push that began after the refused send and before this COMMIT
    // passed the zone over: one more push sends it as it is now (by the
    // refusal's mark, unless a push since has sent it anew already).
    const bool missed = zoneOut && !ok && zonesOut().refusalMissed(static_cast<uint64_t>(id), *zoneOut);
    if (missed)
        Log::logf(Log::DEBUG, 0, nullptr, 0, "DNS journal row %lld refused after a later push passed it over: sent again",
            static_cast<long long>(id));
    if (effects.heldReleased || missed)
        updateDns(conn, 0);
}

void DnsLog::writeSpoolPositions(DB::Connection& conn)
{
    (void)kSpoolWriteRegistered;
    HandedOut& h = handedOut();
    std::lock_guard<std::mutex> one(h.writeMtx);
    std::map<uint64_t, uint64_t> taken;
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(h.mtx);
        h.forOurPool();
        taken = h.positions;
        serial = h.poolSerial;
    }
    if (taken.empty())
        return;
    DB::Connection writer = DbPool::writerFor(conn);
    {
        DB::Transaction tx(writer, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        for (const auto& [nsId, position] : taken)
            storeSpool(writer, nsId, position);
        tx.commit();
    }
    // Until now a push still found them here, not yet in the table: taken
    // away earlier, a push in between would have sent their rows again.
    // A position raised meanwhile stays for the next write.
    std::lock_guard<std::mutex> lock(h.mtx);
    if (h.poolSerial != serial)
        return;
    for (const auto& [nsId, position] : taken) {
        const auto it = h.positions.find(nsId);
        if (it != h.positions.end() && it->second <= position)
            h.positions.erase(it);
    }
    h.pending = !h.positions.empty();
}

bool DnsLog::spoolPositionsPending()
{
    return handedOut().pending;
}

namespace {

// The earliest time a refused row is due, in seconds of the epoch; 0 for
// none known. A new process starts at 1: rows refused before it started
// are found by one look at the journal.
std::atomic<int64_t> nextRetry{1};

} // namespace

void DnsLog::retryAfter(time_t when)
{
    int64_t at = nextRetry.load();
    const int64_t wanted = std::max<int64_t>(1, when);
    while ((at == 0 || wanted < at) && !nextRetry.compare_exchange_weak(at, wanted)) {
    }
}

bool DnsLog::retryDue(time_t now)
{
    int64_t at = nextRetry.load();
    return at != 0 && at <= now && nextRetry.compare_exchange_strong(at, 0);
}

void DnsLog::retryRefused(DB::Connection& conn)
{
    updateDns(conn, 0);
    const time_t now = time(nullptr);
    try {
        // Refused host changes and host updates held after their zone's
        // addZone (a refused addZone goes with the next push instead: its
        // hold ends at once, and the timer would send it every second).
        auto s = conn.prepare("SELECT OL_SPOOL FROM OBJECTLOG WHERE OL_SRVTYPE=1 AND (OL_TRIES>0 OR OL_OBJTYPE=2) AND "
                              "OL_SPOOL IS NOT NULL ORDER BY OL_SPOOL LIMIT 1");
        s->execute();
        if (DB::Row* r = s->fetchRow()) {
            const time_t due = Date(r->datetime("OL_SPOOL")).toEpoch();
            // Due and still here: its name server's agent is away (or the
            // push failed); its return pushes anyway, this looks again.
            retryAfter(due > now ? due : now + kRetryFirstSeconds);
        }
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update Dns Entries: %s", e.what());
        retryAfter(now + kRetryFirstSeconds);
    }
}

void DnsLog::updateSignedZones(DB::Connection& conn, uint64_t nameServerId)
{
    std::vector<uint64_t> zones;
    {
        auto s = conn.prepare("SELECT D_ID FROM DOMAINS, DNSTEMPLATES WHERE D_ENABLED=1 AND D_DNSSEC=1 AND "
                              "D_DNSSETID=DT_ID AND DT_PRISRV=:1 ORDER BY D_NAME");
        s->bindUInt64(&nameServerId);
        s->execute();
        while (DB::Row* r = s->fetchRow())
            zones.push_back(r->uint64("D_ID"));
    }
    const int all = 0;
    for (uint64_t zone : zones)
        insertDomEntry(conn, UPDATE_ZONE, zone, SRV_OWN, nameServerId, nullptr, &all);
    if (zones.empty())
        return;
    Log::logf(Log::INFO, 0, nullptr, 0, "- updated %u zones on primary DNS", static_cast<unsigned>(zones.size()));
    updateDns(conn, 0);
}

void DnsLog::updateAfterCommit(Objects::ContractSends& sends, uint64_t templateId)
{
    using Templates = std::vector<uint64_t>;
    static const char kTemplates = 0;
    auto templates = std::static_pointer_cast<Templates>(sends.gathered(&kTemplates, [&sends] {
        auto made = std::make_shared<Templates>();
        // Reads the list when it runs: the saves after this one add to it.
        sends.offer(Objects::ContractSends::Step::DnsJournal, "DNS journal", [made](DB::Connection& conn) {
            // The whole journal reaches every template's name servers.
            const bool all = std::find(made->begin(), made->end(), 0) != made->end();
            for (uint64_t t : all ? Templates{0} : *made)
                updateDns(conn, t);
        });
        return made;
    }));
    if (std::find(templates->begin(), templates->end(), templateId) == templates->end())
        templates->push_back(templateId);
}
