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
#include <string>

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

    // A configuration's sending: taskId names the request that waits for
    // the agent's answer (0: none waits); true when the packet went out.
    using TaskSender = std::function<bool(Server& server, DB::Connection& conn, unsigned taskId)>;
    // The side that waits for the agent's answer to what a save sends (a
    // parked HTTP request): it keeps the sending for after tx's COMMIT as
    // offer does and hands it its task's id. Lives on the caller's stack
    // until the COMMIT ran.
    class Waiter {
    public:
        virtual void afterCommit(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId, TaskSender send) = 0;

    protected:
        Waiter() = default;
        ~Waiter() = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
    };
    // What a save calls for a configuration: with a waiter, the waiter
    // keeps send; without one, offer(tx, ...) sends it with no task.
    static void offer(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId, Waiter* waiter, TaskSender send);

    // For a request that cannot even begin without the agent (a dump, a
    // unit's log, a key list): the one refusal, Http 503 "Server not
    // connected" in language (the reader's), which the client shows as the
    // reason. Passes while a link stands in for the agents.
    static void require(const Server& server, const std::string& language);

    // Stands in for every agent while set (a test that records what the
    // domains send, or a tool without a registry): each packet goes to the
    // link instead, with the id of the server it was for; its answer is what
    // offer returns. nullptr goes back to the registry.
    using Link = std::function<bool(uint64_t serverId, const QvcpPacket& packet)>;
    static void setLink(Link link);
};

} // namespace Objects
