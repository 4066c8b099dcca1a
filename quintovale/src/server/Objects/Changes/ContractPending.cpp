// The contracts' work still due on the agents: the marks that saving and
// removal leave become commands (the system user, the web configuration,
// the crontab, the deletion steps) once the caller committed.

#include "server/Objects/Changes/ContractChange.h"

#include "server/Objects/Core/ContractStatus.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Log.h"

#include <string>
#include <vector>

namespace Objects {

void ContractChange::checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId,
                                            uint64_t version, uint32_t taskId)
{
    struct Due {
        uint64_t id, server, systemUser, status, locked, updateStatus, refresh;
        std::string name;
        bool deleted;
    };
    const std::string select =
        "SELECT HC_ID, HC_NAME, AC_ID, AC_STATUS, HC_LOCKED_V3, HC_DELETED, HC_UPDATESTATUS, HC_REFRESHCFG, "
        "HC_SERVERID FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) LEFT JOIN ACCOUNTS ON "
        "HC_ID=AC_CONTRACTID AND AC_TYPE=0 WHERE ";
    // Reseller contracts have nothing on the servers of their own.
    std::string main = select + "HC_MAXCUSTOMERS IS NULL AND HP_MAXCUSTOMERS IS NULL AND ";
    const bool withVersion = serverId && version;
    if (!serverId)
        main += accountId ? "HC_ID=:1" : "(HC_SERVERID IS NULL AND HC_DELETED=1)";
    else if (accountId)
        main += std::string("HC_SERVERID=:1 AND HC_ID=:") + (withVersion ? "3" : "2");
    else
        // A contract marked deleted goes on with its deletion whether or
        // not its configuration was still due when its agent went away.
        main += "HC_SERVERID=:1 AND (HC_UPDATESTATUS > 0 OR HC_DELETED=1)";
    std::string sql = main;
    if (withVersion)
        sql = "SELECT DISTINCT * FROM (" + select
            + "HC_SERVERID=:1 AND HC_REFRESHCFG > 0 AND HC_REFRESHCFG <= :2 AND HC_MAXCUSTOMERS IS NULL AND "
              "HP_MAXCUSTOMERS IS NULL UNION "
            + main + ") t";
    std::vector<Due> due;
    {
        auto s = conn.prepare(sql.c_str());
        if (serverId) {
            s->bindUInt64(&serverId);
            if (withVersion)
                s->bindUInt64(&version);
        }
        if (accountId)
            s->bindUInt64(&accountId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            due.push_back({row->uint64("HC_ID"), row->uint64("HC_SERVERID"), row->uint64("AC_ID"),
                           row->uint64("AC_STATUS"), row->uint64("HC_LOCKED_V3"), row->uint64("HC_UPDATESTATUS"),
                           row->uint64("HC_REFRESHCFG"), row->string("HC_NAME") ? row->string("HC_NAME") : "",
                           row->int64("HC_DELETED") == 1});
    }
    for (const auto& d : due) {
        if (d.deleted) {
            deleteObjectsOf(conn, d.id, d.name);
            continue;
        }
        if (!d.server)
            continue;
        auto server = Server::get(conn, static_cast<unsigned long>(d.server), "en");
        // Not connected: the system user's work waits for the agent's next
        // report, which runs this check again.
        if (d.status != 0 && server->isConnected())
            FtpAccount::checkPendingOperations(*server, conn, d.systemUser, taskId);
        const bool configDue = d.updateStatus != 0 || (version && d.refresh != 0 && d.refresh <= version);
        if (!configDue)
            continue;
        // The web configuration needs the web space, which the system
        // user's creation brings; its answer runs this check again.
        if (d.systemUser != 0 && (d.status & FtpAccount::kStatusCreate))
            continue;
        // Not connected: the marks stay, and the configuration goes out when
        // the agent logs in again and its report runs this check.
        WebServerDocument::send(d.server, conn, d.id, taskId);
        if (ContractStatus(d.locked).pending(ContractStatus::Service::Webspace)) {
            Account contract(conn, static_cast<unsigned long>(d.id), "en", false);
            // The crontab's rows stay marked while it cannot be sent;
            // the configuration above went out all the same.
            try {
                Cron::checkPendingOperations(*server, conn, contract);
            } catch (const basic_Object::NotAvailableException& e) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Crontab of account %.64s waits: %s", contract.getName().c_str(),
                          e.what());
            }
        }
    }
}

void ContractChange::ftpAccountCreated(DB::Connection& conn, const nlohmann::json& payload)
{
    if (!payload.is_object() || !payload.contains("accountId") || !payload.contains("type"))
        return;
    const auto& t = payload.at("type");
    const int64_t type = t.is_boolean() ? (t.get<bool>() ? 1 : 0) : t.get<int64_t>();
    if (type != 0)
        return;
    uint64_t contract = payload.at("accountId").get<uint64_t>();
    uint64_t account = payload.at("id").get<uint64_t>();
    bool found = false;
    {
        auto s = conn.prepare("SELECT AC_SERVERID FROM ACCOUNTS WHERE AC_ID=:1");
        s->bindUInt64(&account);
        s->execute();
        found = s->fetchRow() != nullptr;
    }
    if (!found) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "FtpAccount not found in db (%lu)", static_cast<unsigned long>(account));
        return;
    }
    checkPendingOperations(conn, 0, contract, 0, 0);
}

void ContractChange::handleFtpAccountCreated(nlohmann::json payload, QvMessageBus::status&)
{
    if (!payload.is_object() || !payload.contains("accountId") || !payload.contains("type"))
        return;
    DB::Connection db = DbPool::getConnection();
    ftpAccountCreated(db, payload);
}

void ContractChange::checkPendingAfterCommit(ContractSends& sends, uint64_t serverId, uint64_t contractId)
{
    sends.offer(ContractSends::Step::WebConfig, "contract " + std::to_string(contractId), serverId,
                [contractId](Server&, DB::Connection& conn) { checkPendingOperations(conn, 0, contractId, 0, 0); });
}

} // namespace Objects
