/*
 * Keeps the panel's own names in a zone through SQL on the caller's connection. lookUp reads the
 * host row with its first record of a type, and remove acts on that answer alone. addHost and
 * addRecord check nothing, so a caller has to look up first where the name may be taken. Host and
 * record are tied by zone id and host text, not by a row id, so both need the same text.
 */
#include "server/Dns/ReservedName.h"

#include "server/Dns/DnsLog.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace ReservedName {

Found lookUp(DB::Connection& conn, uint64_t zoneId, const std::string& host, uint32_t type)
{
    // The type is tested in the ON clause, so a host without such a record still gives a row, with
    // NULL record columns. Values are bound in the order of the placeholder numbers, not of their
    // place in the text.
    auto s = conn.prepare(
        "SELECT SD_ID, SD_INTERNAL, DD_ID, DD_DATA1 FROM SUBDOMAINS LEFT JOIN DOMAINDATA ON (DD_DOMAINID=SD_DOMAINID "
        "AND DD_TYPE=:3 AND DD_HOST=SD_HOST) WHERE SD_DOMAINID=:1 AND SD_HOST=:2 ORDER BY SD_ID, DD_ID");
    s->bindUInt64(&zoneId);
    s->bindString(host.c_str());
    s->bindUInt32(&type);
    s->execute();
    Found out;
    DB::Row* row = s->fetchRow();
    if (!row)
        return out;
    out.found = true;
    out.hostId = row->uint64("SD_ID");
    out.internal = row->uint32("SD_INTERNAL") == 1;
    out.recordId = row->isNull("DD_ID") ? 0 : row->uint64("DD_ID");
    out.data = row->isNull("DD_DATA1") ? std::string() : std::string(row->string("DD_DATA1"));
    return out;
}

uint64_t addHost(DB::Connection& conn, uint64_t zoneId, const std::string& host, const std::string& hostIdn)
{
    {
        // The 1 marks the row as internal, without which remove would refuse it.
        auto s = conn.prepare(
            "INSERT INTO SUBDOMAINS (SD_DOMAINID, SD_HOST, SD_HOST_IDN, SD_INTERNAL) VALUES (:1, :2, :3, 1)");
        s->bindUInt64(&zoneId);
        s->bindString(host.c_str());
        s->bindString(hostIdn.c_str());
        s->execute();
    }
    return conn.lastInsertId();
}

void addRecord(DB::Connection& conn, uint64_t zoneId, const std::string& host, uint32_t type, const std::string& data)
{
    auto s = conn.prepare(
        "INSERT INTO DOMAINDATA (DD_DOMAINID, DD_HOST, DD_TYPE, DD_DATA1, DD_STATUS) VALUES (:1, :2, :3, :4, 1)");
    s->bindUInt64(&zoneId);
    s->bindString(host.c_str());
    s->bindUInt32(&type);
    s->bindString(data.c_str());
    s->execute();
}

bool remove(DB::Connection& conn, uint64_t zoneId, const std::string& host, uint32_t type)
{
    const Found found = lookUp(conn, zoneId, host, type);
    if (!found.found || !found.internal)
        return false;
    // A host row can stand without a record; its record id is then 0.
    if (found.recordId != 0) {
        auto s = conn.prepare("DELETE FROM DOMAINDATA WHERE DD_ID=:1");
        s->bindUInt64(&found.recordId);
        s->execute();
    }
    {
        auto s = conn.prepare("DELETE FROM SUBDOMAINS WHERE SD_ID=:1");
        s->bindUInt64(&found.hostId);
        s->execute();
    }
    DnsLog::subdomainDelete(conn, zoneId, host.c_str());
    return true;
}

} // namespace ReservedName
