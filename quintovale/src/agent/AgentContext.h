#pragma once
// What the agent's handlers and host code need of the agent process, without
// the process itself: the way to the panel, the calling worker's Lua state
// and the identity the host logs in with. ClientChild implements it and is
// the installed context while its run() serves; outside the agent process
// (the panel server, a test that drives a handler alone) none is installed
// and what would go to the panel is dropped.
//
// Threads: the members may be called from any thread. The agent installs
// itself before its workers and loop callbacks start and removes itself
// after they have stopped.

#include <string>

class ProtocolClient;
class SerializableInterface;
namespace QvLua {
class State;
}

class AgentContext {
public:
    // What a send does while the agent is not logged in to the panel:
    // answers wait for the next login; live views and reports are stale
    // by then and are dropped.
    enum class WhileAway { Queue, Drop };

    virtual ~AgentContext() = default;

    // The installed agent; null outside the agent process.
    static AgentContext* current();

    // The installed agent's sendToPanel; false, and nothing sent, outside
    // the agent process.
    static bool toPanel(SerializableInterface& packet, WhileAway away);

    // False, and the packet dropped, when the process has no connection to
    // its panel at all.
    virtual bool sendToPanel(SerializableInterface& packet, WhileAway away) = 0;

    // The panel connection itself, for the steps of the login; null
    // without one.
    virtual ProtocolClient* panelConnection() = 0;

    // The calling worker's Lua state. Throws on a thread that is no worker
    // of the agent's job queue, and for a worker that could not load the
    // main script.
    virtual QvLua::State& workerLua() = 0;

    // The host as the agent names itself to the panel at each login.
    virtual std::string hostId() const = 0;

protected:
    // Null removes the installed one.
    static void install(AgentContext* context);
};
