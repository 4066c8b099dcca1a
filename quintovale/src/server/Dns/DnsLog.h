#pragma once
// The DNS change journal (table OBJECTLOG) and its push to the panel's own
// name servers.
//
// Every code path that changes what a name server must serve journals the
// change here, with its own connection and inside its own transaction;
// nothing here opens a transaction or pushes on its own. The caller runs
// updateDns when its work is done (the REST handlers after their answer has
// gone out). The push sends one "QV.dns.update" per journal row; the
// agent's "QV.dns.update.status" deletes the rows it has carried out. A new
// zone's own secondaries get it only once its primary has answered that it
// serves it: their addZone rows wait (OL_SPOOL) and that answer releases
// them, so they never ask the primary for a zone it has not loaded.
//
// The position up to which each name server's rows have gone out is kept
// in memory while a pool is open and written once a second by the server's
// timer (writeSpoolPositions), not by the push: a push runs on the
// request's thread before its answer (see DnsLogPush.cpp for why a
// position lost with the process is safe).
//
// A row for an own name server is written under that name server's row
// lock (SELECT ... FOR UPDATE, held to the caller's COMMIT): the push counts
// on a name server's rows becoming visible in the order of their ids.
//
// Threads: every operation runs on its caller's thread with the caller's
// connection (handleUpdateStatus takes one from the pool). The pushes to
// one name server run one at a time (a mutex of the process, which alone
// holds the agents' connections), so a host's rows reach its agent in the
// order they were built from the panel's data; beside it only the
// positions' mutex is held. A push after a crash may still send a row
// twice, which the name server takes as a repeated change.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <ctime>

class QvcpRequest;
namespace Objects {
class ContractSends;
}
namespace DB {
class Connection;
class Row;
} // namespace DB

class DnsLog {
public:
    enum Event : int { ADD_ZONE = 1, UPDATE_ZONE = 2, DEL_ZONE = 3, HOST_UPDATE = 4, HOST_DELETE = 5 };
    enum ObjType : int { OBJ_ZONE = 1, OBJ_HOST = 2 };
    // Own name servers are NAMESERVERS rows, external ones EXTNAMESERVERS
    // rows; rows for external secondaries are kept but never sent (they
    // follow the primary by zone transfer).
    enum SrvType : int { SRV_OWN = 1, SRV_EXTERNAL = 2 };

    // ---- the journal rows (a null data or data type is stored as NULL)
    static void insertDomEntry(DB::Connection& conn, int event, uint64_t zoneId, int srvType, uint64_t srvId,
        const char* data, const int* dataType);
    static void insertSubDomEntry(DB::Connection& conn, int event, uint64_t subdomainId, int srvType, uint64_t srvId,
        int dataType, const char* data);
    // One zone row for every server of the template row (DT_PRISRV and the
    // eight slot columns).
    static void insertDomEntryExpandNs(DB::Connection& conn, int event, uint64_t zoneId, DB::Row* tpl, const char* data);

    // Raises the zone's serial (RFC 1982, 32 bits): the day's YYYYMMDD01
    // when that is ahead, else one more, wrapping past 4294967295 to 0.
    // Writes D_SERIAL and returns the new value.
    static uint32_t updateSerial(DB::Connection& conn, uint64_t zoneId, uint32_t current);
    // The rule alone, for a given day's base value.
    static uint32_t nextSerial(uint32_t current, uint32_t base);

    // ---- the journal operations; false (logged, nothing written) when the
    // zone, subdomain or template is not found
    static bool domainAdd(DB::Connection& conn, uint64_t zoneId, uint64_t templateId);
    static bool domainUpdate(DB::Connection& conn, uint64_t zoneId, const int* dataType);
    static bool domainDelete(DB::Connection& conn, uint64_t zoneId);
    // Journals a change of the host's records of that type (0: all).
    static bool subdomainUpdate(DB::Connection& conn, uint64_t subdomainId, uint32_t type);
    // Journals the removal of a host of the zone.
    static bool subdomainDelete(DB::Connection& conn, uint64_t zoneId, const char* host);
    static void removeNS(DB::Connection& conn, uint64_t zoneId, const char* zoneName, uint64_t serverId,
        unsigned int serverType);
    static void addNs(DB::Connection& conn, uint64_t zoneId, uint64_t serverId, unsigned int serverType);

    // ---- zone data (DnsZoneData.cpp)
    // Appends the host's stored records of that type (0: all) to the lists
    // handed in with the implied ones, and sets the record set's kinds.
    static bool loadCustomRRs(DB::Connection& conn, uint32_t type, uint64_t subdomainId, nlohmann::json& set,
        nlohmann::json& a, nlohmann::json& aaaa, nlohmann::json& mx, nlohmann::json& ns);
    // The transfer block of a template's primary ({"keys", "ips"} or null).
    static nlohmann::json getZoneMasterData(DB::Connection& conn, uint64_t templateId);
    // The zone's DNSSEC keys as the primary needs them, or null.
    static nlohmann::json getMasterDnssecData(DB::Connection& conn, uint64_t zoneId);

    // ---- the push and the answers (DnsLogPush.cpp)
    // Template 0: every name server. Never throws; errors are logged.
    static void updateDns(DB::Connection& conn, uint64_t templateId);
    // updateDns after the outermost COMMIT of sends' transaction, once for
    // each template its saves named; 0 for all, which covers every one.
    static void updateAfterCommit(Objects::ContractSends& sends, uint64_t templateId);
    // "QV.dns.update.status", on the server job queue.
    static void handleUpdateStatus(QvcpRequest& request, nlohmann::json& answer);
    // Never throws; errors are logged.
    static void updateTsigKeys(DB::Connection& conn);
    static void updateSignedZones(DB::Connection& conn, uint64_t nameServerId);
    // Writes the positions the pushes have handed out since the last write,
    // in one transaction (joining the caller's); throws what the write
    // threw, keeping them for the next one. Also run before the pool closes.
    static void writeSpoolPositions(DB::Connection& conn);
    static bool spoolPositionsPending();

    // ---- refused and held host changes. A host update held after its
    // zone's addZone goes at the hold's end by the same timer as below.
    // A host update or removal the name server
    // refused is held (OL_SPOOL, counted in OL_TRIES) and goes again,
    // rebuilt from the panel's data, at its time, also when nothing else
    // changes: the server's one-second timer asks retryDue and, when it
    // says so, runs retryRefused on a worker. After a bounded number of
    // refusals the row stays in the journal, unsent, the name server's
    // status giving the refusal (and a host update's row, in OL_DATA). A
    // confirmed later update of the host takes such rows with it.
    // The earliest due time is kept in memory; a new process looks once.
    // Any thread.
    static void retryAfter(time_t when);
    // True once per due time (the caller then runs retryRefused).
    static bool retryDue(time_t now);
    // The push to every name server, then the next due time from the
    // journal. Never throws; errors are logged and looked at again later.
    static void retryRefused(DB::Connection& conn);
};
