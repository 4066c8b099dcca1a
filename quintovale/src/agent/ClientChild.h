#pragma once
// The agent: the managed child "client" of the supervisor, on every managed
// server the panel's own host included. The constructor runs in the
// supervisor before the fork, so the local service sockets are made once,
// with the supervisor's rights, and outlive restarts of the agent; run()
// is the forked agent process. It keeps one connection to its panel, runs
// the panel's commands through the server router and the job queue, serves
// the local services cli, backup and policy, runs the timers and stops on
// INT or TERM.
//
// Threads: run() and everything it registers for the loop run on the
// agent's main thread; _serverClient may be used from any thread (its own
// lock); _serviceConnections is changed and walked only on the loop thread,
// and sends to services hold _serviceSendMtx.
//
// The handlers and the host code reach it only as their AgentContext,
// which run() installs.

#include "agent/AgentContext.h"

#include "libtessel/Socket/ManagedChild.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class EventLoop;
class ListenSocket;
class ProtocolClient;
class QvcpConnection;
class QvcpPacket;
class QvcpRouter;
class QvClientJobQueue;
class TlsContext;
namespace QvLua {
class State;
}

class ClientChild : public ManagedChild, public AgentContext {
public:
    // Throws for a qvcp_local entry that is no Unix socket, a bad mode and
    // the listening-socket errors.
    ClientChild();
    ~ClientChild() override;

    void run() override;

    bool sendToPanel(SerializableInterface& packet, WhileAway away) override;
    ProtocolClient* panelConnection() override;
    QvLua::State& workerLua() override;
    std::string hostId() const override;

    // The panel connection: the one ProtocolClient "QVCP" of the process.
    static ProtocolClient* _serverClient;
    static std::list<QvcpConnection*> _serviceConnections;
    static std::mutex _serviceSendMtx;

    // The agent's event loop; null outside the agent process.
    static EventLoop* getLoop() { return _eventLoop; }

    // Loop thread. Throws Qvcp::exception 503 when the service has no
    // connection.
    static void sendToService(const std::string& service, const QvcpPacket& packet);

    // The address of the panel as the agent connects to it: the `server`
    // setting with a default port and "#pid#" replaced.
    static std::string panelAddress(const std::string& setting, int supervisorPid);

    // The main script every Lua state of the agent loads: the directory of
    // QV_LUA_PATH when it is set, else `library_path` + "/lua", followed by
    // "/quintovale.lua".
    static std::string luaMainScript();

    // Start-up step of the Lua state: when QV.web.PHPCLI is a string, the
    // application installer runs its installers under that program. A
    // missing QV.web is no such string, not a failed start-up.
    static void takePhpBinary(QvLua::State& state);


private:
    static EventLoop* _eventLoop;

    void initServerConnection(TlsContext* tls, QvcpRouter& router, QvClientJobQueue* queue);
    void makeTlsContext();

    std::unique_ptr<EventLoop> _loop;
    std::vector<std::unique_ptr<ListenSocket>> _listeners;
    std::unique_ptr<TlsContext> _tls;
    bool _legacyTls = false;
};

// Adds the port to an address that has none; "socket:" addresses stay.
std::string addDefaultPort(const std::string& address, uint16_t port);

// The agent's registry of task objects keyed by two numbers whose meaning
// the users of the registry define.
class ClientTask {
public:
    virtual ~ClientTask() = default;

    // Throws std::out_of_range ("map::at") for a key without task.
    static ClientTask* getTask(uint32_t a, uint32_t b);
    static void removeTask(uint32_t a, uint32_t b);
    static void addTask(uint32_t a, uint32_t b, std::shared_ptr<ClientTask> task);

private:
    static std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<ClientTask>> _tasks;
    static std::mutex _tasksMtx;
};
