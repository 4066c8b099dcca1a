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

#include <cstdint>
#include <functional>

class QvcpPacket;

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

    // Stands in for every agent while set (a test that records what the
    // domains send, or a tool without a registry): each packet goes to the
    // link instead, with the id of the server it was for; its answer is what
    // offer returns. nullptr goes back to the registry.
    using Link = std::function<bool(uint64_t serverId, const QvcpPacket& packet)>;
    static void setLink(Link link);
};

} // namespace Objects
