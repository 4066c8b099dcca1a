#pragma once
// The web server's configuration of one contract as the agent's
// "QV.web.vhostConfig" takes it: the contract's web space, its hosts with
// their addresses, certificates and modes, PHP settings and statistics;
// sending it, or the disabling of the contract, to the web server's agent;
// and booking the agent's answer "QV.web.vhostConfig.status".
//
// Threads: any worker, on the caller's connection. build reads in the
// caller's transaction, if any. send and disable hand the packet to
// AgentOutbox at once, so they are called after the caller's commit: the
// agent's answer may arrive before a later commit would land.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class QvcpRequest;

namespace DB {
class Connection;
} // namespace DB

namespace Objects {

class ContractSends;

class WebServerDocument {
public:
    // Writes nothing. Null for a contract that is deleted or has no web path.
    static nlohmann::json build(DB::Connection& db, uint64_t contractId);

    // Raises the contract's update counter, builds its document and offers
    // it to the agent of serverId with the task id (0: none). An agent that
    // is away leaves the refresh mark, so that the document goes out when
    // it logs in again; the answer comes later (booked).
    static void send(uint64_t serverId, DB::Connection& db, uint64_t contractId, uint32_t taskId);
    // The same once the outermost COMMIT of sends' transaction is done,
    // once per contract; the update mark is raised now, on db in the
    // transaction, so that an agent that is away gets it at its next login.
    static void sendAfterCommit(ContractSends& sends, DB::Connection& db, uint64_t serverId, uint64_t contractId);
    // Asks the web server to stop serving the contract; no answer comes.
    static void disable(uint64_t serverId, DB::Connection& db, uint64_t contractId, uint32_t taskId);

    // The agent's answer, on a job-queue worker with a pooled connection.
    static void booked(QvcpRequest& request, nlohmann::json& data);
    // Its work once the answering server is known: only that server's
    // contracts are touched.
    static void booked(DB::Connection& db, uint64_t serverId, const nlohmann::json& data);
};

} // namespace Objects
