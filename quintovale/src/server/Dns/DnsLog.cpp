#include "server/Dns/DnsLog.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <memory>
#include <string>

namespace {

constexpr const char* kTemplateColumns = "DT_PRISRV, DT_SEC1TYPE, DT_SEC1SRV, DT_SEC2TYPE, DT_SEC2SRV, DT_SEC3TYPE, "
                                         "DT_SEC3SRV, DT_SEC4TYPE, DT_SEC4SRV";

// A slot's journal server type: own name servers for slot type 0, external
// secondaries for any other.
int slotServerType(DB::Row* tpl, int n)
{
    const std::string col = "DT_SEC" + std::to_string(n) + "TYPE";
    return tpl->uint32(col.c_str()) != 0 ? DnsLog::SRV_EXTERNAL : DnsLog::SRV_OWN;
}

void insertRow(DB::Connection& conn, int objType, int event, uint64_t objId, int srvType, uint64_t srvId,
    const char* data, const int* dataType)
{
    // The push hands a name server's rows out up to a position and never
    // offers those below it again, so its rows must become visible in the
    // order of their ids. Two transactions that journal for it at once
    // would not: the one with the later id, committed and pushed first,
    // moves the position past the other's row, which then never goes.
    // The name server's row, locked until the COMMIT, makes the next
    // writer wait before it takes its id. (SQLite's writers wait anyway.)
    if (srvType == DnsLog::SRV_OWN) {
        auto lock = conn.prepare("SELECT NS_ID FROM NAMESERVERS WHERE NS_ID=:1 FOR UPDATE");
        lock->bindUInt64(&srvId);
        lock->execute();
        while (lock->fetchRow()) {
        }
    }
    auto s = conn.prepare("INSERT INTO OBJECTLOG (OL_OBJTYPE, OL_OBJID, OL_SRVTYPE, OL_SRVID, OL_EVENT, OL_TS, "
                          "OL_DATA, OL_DATATYPE) VALUES (:1, :2, :3, :4, :5, :6, :7, :8)");
    const int32_t obj = objType, srv = srvType, ev = event;
    const DB_TIME now = Date().toDbTime();
    s->bindInt32(&obj);
    s->bindUInt64(&objId);
    s->bindInt32(&srv);
    s->bindUInt64(&srvId);
    s->bindInt32(&ev);
    s->bindDateTime(&now);
    s->bindString(data);
    s->bindInt32(dataType);
    s->execute();
}

// The zone's pending rows for one server that a later delZone makes moot:
// with withDelZone also the earlier delZone rows.
void deletePending(DB::Connection& conn, uint64_t zoneId, int srvType, uint64_t srvId, bool withDelZone)
{
    const std::string sql = std::string("DELETE FROM OBJECTLOG WHERE OL_OBJTYPE=1 AND OL_OBJID=:1 AND OL_SRVTYPE=:2 AND "
                                        "OL_SRVID=:3 AND (OL_EVENT") +
        (withDelZone ? "<=3" : "<3") + " OR OL_EVENT=5)";
    auto s = conn.prepare(sql.c_str());
    const int32_t srv = srvType;
    s->bindUInt64(&zoneId);
    s->bindInt32(&srv);
    s->bindUInt64(&srvId);
    s->execute();
}

// The serial a change counts on, read under the lock of the zone's own row
// until the COMMIT. A plain read would let two transactions that change the
// zone at once both see the same serial and both write it plus one: the
// serial would rise once for two changes, and the name server and the
// secondaries would miss one. Only the zone's row is locked, never the
// template's (which would hold up every zone of the template), and before
// the journal's insert locks the name server's row, in the order the
// zone's save takes them. False when the zone is gone by now.
bool lockedSerial(DB::Connection& conn, uint64_t zoneId, uint32_t& serial)
{
    auto s = conn.prepare("SELECT D_SERIAL FROM DOMAINS WHERE D_ID=:1 FOR UPDATE");
    s->bindUInt64(&zoneId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return false;
    serial = row->uint32("D_SERIAL");
    while (s->fetchRow()) {
    }
    return true;
}

} // namespace

void DnsLog::insertDomEntry(DB::Connection& conn, int event, uint64_t zoneId, int srvType, uint64_t srvId,
    const char* data, const int* dataType)
{
    insertRow(conn, OBJ_ZONE, event, zoneId, srvType, srvId, data, dataType);
}

void DnsLog::insertSubDomEntry(DB::Connection& conn, int event, uint64_t subdomainId, int srvType, uint64_t srvId,
    int dataType, const char* data)
{
    insertRow(conn, OBJ_HOST, event, subdomainId, srvType, srvId, data, &dataType);
}

void DnsLog::insertDomEntryExpandNs(DB::Connection& conn, int event, uint64_t zoneId, DB::Row* tpl, const char* data)
{
    if (!tpl->isNull("DT_PRISRV"))
        insertDomEntry(conn, event, zoneId, SRV_OWN, tpl->uint64("DT_PRISRV"), data, nullptr);
    for (int n = 1; n <= 4; ++n) {
        const std::string srv = "DT_SEC" + std::to_string(n) + "SRV";
        if (!tpl->isNull(srv.c_str()))
            insertDomEntry(conn, event, zoneId, slotServerType(tpl, n), tpl->uint64(srv.c_str()), data, nullptr);
    }
}

uint32_t DnsLog::nextSerial(uint32_t current, uint32_t base)
{
    // The base stays below 2^31 until the year 2147, so a jump to it is
    // always an increase in serial-number arithmetic; past the top the
    // serial wraps to 0, from where the next change jumps to the day's base.
    if (base > current)
        return base;
    return current + 1u;
}

uint32_t DnsLog::updateSerial(DB::Connection& conn, uint64_t zoneId, uint32_t current)
{
    const Date now;
    const uint32_t base = static_cast<uint32_t>(now.getYear()) * 1000000u +
        static_cast<uint32_t>(now.getMonth()) * 10000u + static_cast<uint32_t>(now.getDay()) * 100u + 1u;
    const uint32_t next = nextSerial(current, base);
    auto s = conn.prepare("UPDATE DOMAINS SET D_SERIAL=:1 WHERE D_ID=:2");
    s->bindUInt32(&next);
    s->bindUInt64(&zoneId);
    s->execute();
    return next;
}

bool DnsLog::domainAdd(DB::Connection& conn, uint64_t zoneId, uint64_t templateId)
{
    const std::string sql = std::string("SELECT ") + kTemplateColumns + " FROM DNSTEMPLATES WHERE DT_ID=:1";
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&templateId);
    s->execute();
    DB::Row* tpl = s->fetchRow();
    if (!tpl) {
        Log::log(Log::ERR, 0, nullptr, 0, "Can't add domain to object log: invalid DNS template");
        return false;
    }
    insertDomEntryExpandNs(conn, ADD_ZONE, zoneId, tpl, nullptr);
    s.reset();
    // A zone bound without a serial of its own starts at the day's serial,
    // as every later change counts on: the name server loads it with that
    // serial and counts on from there, instead of from 0 while the panel
    // shows the date.
    const Date now;
    const uint32_t base = static_cast<uint32_t>(now.getYear()) * 1000000u +
        static_cast<uint32_t>(now.getMonth()) * 10000u + static_cast<uint32_t>(now.getDay()) * 100u + 1u;
    auto u = conn.prepare("UPDATE DOMAINS SET D_SERIAL=:1 WHERE D_ID=:2 AND (D_SERIAL IS NULL OR D_SERIAL=0)");
    u->bindUInt32(&base);
    u->bindUInt64(&zoneId);
    u->execute();
    return true;
}

bool DnsLog::domainUpdate(DB::Connection& conn, uint64_t zoneId, const int* dataType)
{
    try {
        auto s = conn.prepare("SELECT DT_PRISRV, D_NAME FROM DOMAINS, DNSTEMPLATES WHERE D_ID=:1 AND "
                              "D_DNSSETID=DT_ID");
        s->bindUInt64(&zoneId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            Log::log(Log::ERR, 0, nullptr, 0, "Can't update domain in object log: invalid DNS template");
            return false;
        }
        if (!row->isNull("DT_PRISRV"))
            insertDomEntry(conn, UPDATE_ZONE, zoneId, SRV_OWN, row->uint64("DT_PRISRV"), nullptr, dataType);
        return true;
    } catch (...) {
        Log::log(Log::INFO, 0, nullptr, 0, "Uncaught exception during domainUpdate()");
        throw;
    }
}

bool DnsLog::domainDelete(DB::Connection& conn, uint64_t zoneId)
{
    const std::string sql = std::string("SELECT D_SERIAL, D_NAME, ") + kTemplateColumns +
        " FROM DOMAINS, DNSTEMPLATES WHERE D_ID=:1 AND D_DNSSETID=DT_ID";
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&zoneId);
    s->execute();
    DB::Row* row = s->fetchRow();
    uint32_t serial = 0;
    if (!row || !lockedSerial(conn, zoneId, serial)) {
        Log::log(Log::ERR, 0, nullptr, 0, "Can't add domain to object log: invalid domain or DNS template");
        return false;
    }
    const std::string name = row->string("D_NAME") ? row->string("D_NAME") : "";
    if (!row->isNull("DT_PRISRV"))
        deletePending(conn, zoneId, SRV_OWN, row->uint64("DT_PRISRV"), false);
    for (int n = 1; n <= 4; ++n) {
        const std::string srv = "DT_SEC" + std::to_string(n) + "SRV";
        if (!row->isNull(srv.c_str()))
            deletePending(conn, zoneId, slotServerType(row, n), row->uint64(srv.c_str()), false);
    }
    insertDomEntryExpandNs(conn, DEL_ZONE, zoneId, row, name.c_str());
    updateSerial(conn, zoneId, serial);
    return true;
}

bool DnsLog::subdomainUpdate(DB::Connection& conn, uint64_t subdomainId, uint32_t type)
{
    auto s = conn.prepare("SELECT D_ID, D_SERIAL, DT_PRISRV FROM SUBDOMAINS, DOMAINS, DNSTEMPLATES WHERE "
                          "SD_ID=:1 AND SD_DOMAINID=D_ID AND D_DNSSETID=DT_ID");
    s->bindUInt64(&subdomainId);
    s->execute();
    DB::Row* row = s->fetchRow();
    uint32_t serial = 0;
    if (!row || !lockedSerial(conn, row->uint64("D_ID"), serial)) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Can't add subdomain update to object log: invalid DNS template (SD_ID=%lu)",
            static_cast<unsigned long>(subdomainId));
        return false;
    }
    const uint64_t zoneId = row->uint64("D_ID");
    if (!row->isNull("DT_PRISRV"))
        insertSubDomEntry(conn, HOST_UPDATE, subdomainId, SRV_OWN, row->uint64("DT_PRISRV"), static_cast<int>(type),
            nullptr);
    updateSerial(conn, zoneId, serial);
    return true;
}

bool DnsLog::subdomainDelete(DB::Connection& conn, uint64_t zoneId, const char* host)
{
    auto s = conn.prepare("SELECT D_SERIAL, DT_PRISRV FROM DOMAINS, DNSTEMPLATES WHERE D_ID=:1 AND "
                          "D_DNSSETID=DT_ID");
    s->bindUInt64(&zoneId);
    s->execute();
    DB::Row* row = s->fetchRow();
    uint32_t serial = 0;
    if (!row || !lockedSerial(conn, zoneId, serial)) {
        Log::log(Log::ERR, 0, nullptr, 0, "Can't add subdomain update (DEL) to object log: invalid DNS template");
        return false;
    }
    if (!row->isNull("DT_PRISRV"))
        insertDomEntry(conn, HOST_DELETE, zoneId, SRV_OWN, row->uint64("DT_PRISRV"), host ? host : "", nullptr);
    updateSerial(conn, zoneId, serial);
    return true;
}

void DnsLog::removeNS(DB::Connection& conn, uint64_t zoneId, const char* zoneName, uint64_t serverId,
    unsigned int serverType)
{
    deletePending(conn, zoneId, static_cast<int>(serverType), serverId, true);
    insertDomEntry(conn, DEL_ZONE, zoneId, static_cast<int>(serverType), serverId, zoneName, nullptr);
}

void DnsLog::addNs(DB::Connection& conn, uint64_t zoneId, uint64_t serverId, unsigned int serverType)
{
    insertDomEntry(conn, ADD_ZONE, zoneId, static_cast<int>(serverType), serverId, nullptr, nullptr);
}
