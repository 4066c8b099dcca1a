#pragma once
// The one way the panel's domains reach an agent: every packet for a managed
// server goes through here, and Server::send is private to it.
//
// Threads: callable from any thread (REST and job-queue workers, bus
// callbacks, the loop's timers). A packet is handed to the connection's send
// queue under the registry entry's mutex and written by the loop thread;
// nothing here waits on the network or for an answer. Answers come back
// through the QVCP routes, matched by the packet's task id.
//
// An agent that is away: nothing is kept in memory. offer() answers false and
// send() throws; the work the packet carried stays pending in its rows (the
// status marks and flags the caller wrote before offering), and the pending
// checks that run when the agent logs in send it again. So a caller marks its
// rows first and offers after. A connection that is closing drops the packet
// without an error: a caller that waits for an answer relies on its task's
// time-out.
//
// Never hold a DB transaction while sending: commit first. The agent may
// answer before the commit lands, on another worker that would then read the
// rows as they were, and a rollback after the send cannot take a packet back.
// A save therefore marks its rows and leaves the sending to
// offer(tx, conn, serverId, send), which runs it after the outermost COMMIT
// of the transaction the save joined (DB::Transaction::afterCommit): no
// caller decides when to send, or whether the agent is there.

#include <cstdint>
#include <functional>

class QvcpPacket;

namespace DB {
class Connection;
class Transaction;
} // namespace DB

namespace Objects {

class Server;

class AgentOutbox {
public:
    // Hands the packet to the server's agent; false when none is connected.
    static bool offer(Server& server, const QvcpPacket& packet);
    // The same through the registry, for callers that hold only the id;
    // false also when the id names no server the registry knows connected.
    static bool offer(uint64_t serverId, const QvcpPacket& packet);
    // As offer, for callers that cannot go on without the agent:
    // NotAvailableException "Server not connected" in the server's language.
    static void send(Server& server, const QvcpPacket& packet);

    // What the rows of one server mark as pending, sent by send (typically
    // a checkPendingOperations) with the connected server and conn.
    using PendingSender = std::function<void(Server& server, DB::Connection& conn)>;
    // Keeps send for after tx's COMMIT (tx may have joined its caller's
    // transaction: the work then waits for the caller's COMMIT). Then, when
    // the agent of serverId is connected, send runs outside any transaction;
    // when it is not, nothing runs: the rows stay pending and go out at its
    // next login. A failure of send (the agent gone meanwhile, a service
    // not in this build) is logged, never thrown: the change is stored.
    // A serverId of 0 (no server chosen yet) keeps nothing.
    static void offer(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId, PendingSender send);
    // The step offer(tx, …) keeps for after the COMMIT, for after-commit
    // work that gathers the sends of several saves into one order
    // (ContractSends): runs send when the agent of serverId is connected,
    // logs its failure. Outside any transaction only.
    static void sendPending(DB::Connection& conn, uint64_t serverId, const PendingSender& send);

    // Stands in for every agent while set (a test that records what the
    // domains send, or a tool without a registry): each packet goes to the
    // link instead, with the id of the server it was for; its answer is what
    // offer returns. nullptr goes back to the registry.
    using Link = std::function<bool(uint64_t serverId, const QvcpPacket& packet)>;
    static void setLink(Link link);
};

} // namespace Objects
