#pragma once
// Web terminals of one browser WebSocket connection.
//
// A terminal is asked for with a WebSocket command (WebTermCommands::start), waits
// as a QvcpTerminalStorage task for its agent's transfer connection, and then
// lives as a TerminalRelay owned by that connection: agent output goes to the
// browser as output messages, the browser's keystrokes go to the agent.
//
// The terminals of a WebSocket are registered in its TerminalStorage, kept in
// the upgrade request's storage under "terminal". Every relay and task holds
// the storage by shared pointer, and the storage reaches the browser only
// through the connection's push target, which the WebSocket's close turns
// off: so no terminal ever uses the upgrade request after the WebSocket is
// gone, and one terminal's end never ends the WebSocket or another terminal.
//
// Threads: relays are made, used and destroyed on the loop thread, which is
// also where the registry changes; `start` (a worker) only finds or makes the
// storage. The mutex guards the maps against a WebSocket close that runs on
// a worker (WebsocketConnection::finish may run its close actions there).

#include "server/Agents/TransferConnection.h"

#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Socket/Request.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class HttpRequest;
class TerminalRelay;
class WebsocketConnection;
class WebsocketPush;

namespace Objects {
class Server;
}

class TerminalStorage : public RSStorage, public std::enable_shared_from_this<TerminalStorage> {
public:
    static constexpr const char* kStorageKey = "terminal";

    // The storage of a WebSocket's upgrade request, made on first use.
    static std::shared_ptr<TerminalStorage> of(WebsocketConnection& connection);
    // The storage of an upgrade request, or null when it has none.
    static std::shared_ptr<TerminalStorage> find(HttpRequest& request);

    explicit TerminalStorage(std::shared_ptr<WebsocketPush> target);
    ~TerminalStorage() override;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex); }
    // The number of terminals registered under the name.
    size_t count(const std::string& name) const;
    // Registers the pair; an id already registered keeps its relay.
    void add(const std::string& name, const std::string& id, TerminalRelay* relay);
    // std::out_of_range when the name or id is not registered.
    TerminalRelay* getConnection(const std::string& name, const std::string& id) const;
    // Takes the mutex itself; an absent pair changes nothing.
    void remove(const std::string& name, const std::string& id);
    // Under the lock: an id no other terminal of this WebSocket had under the
    // name, 0 for the first. Ids never come back, so a browser's command for a
    // closed terminal cannot reach a newer one.
    std::string nextId(const std::string& name);

    // The WebSocket closed (any thread): every terminal's stream is shut
    // down on the loop thread, and nothing reaches the browser from now on.
    void disconnect();
    // Sends one message to the browser: Socket::send's 0, 1 (gone) or 2 (1
    // MiB or more queued).
    int send(const std::string& cmd, const std::string& dataJson);
    // Loop thread: makes the WebSocket's output drain wake the paused relays.
    void watchDrain();

private:
    friend class TerminalRelay;

    void resumePaused();
    void shutdownAll();

    mutable std::mutex mutex;
    std::shared_ptr<WebsocketPush> target;
    std::map<std::string, std::map<std::string, TerminalRelay*>> terminals;
    std::map<std::string, uint64_t> nextIds;
    bool drainWatched = false;
    bool disconnected = false;
};

// The task of one terminal start: waits for the agent's transfer connection
// (30 seconds), which it turns into the terminal's relay.
class QvcpTerminalStorage : public QvcpTask, public TransferTerminalTask {
public:
    // Everything is set before the task is registered: from then on its
    // timeout may remove it on the loop thread.
    QvcpTerminalStorage(HttpRequest& request, std::shared_ptr<TerminalStorage> terminals, std::string name,
        std::shared_ptr<Objects::Server> server);
    ~QvcpTerminalStorage() override;

    // The handshake of the agent's stream (loop thread): the stream becomes
    // the terminal; throws when the WebSocket is gone.
    void terminalArrived(TransferConnection& connection) override;

    HttpRequest* request;
    std::string name;
    TerminalRelay* connection = nullptr;
    std::shared_ptr<Objects::Server> server;
    std::shared_ptr<TerminalStorage> terminals;
};

// The panel's end of one running terminal, owned by its transfer connection.
// The connection hands it the three things it needs of the agent's stream.
class TerminalRelay {
public:
    struct Agent {
        // Queues bytes for the agent: 0, 1 (closed) or 2 (1 MiB or more).
        std::function<int(const unsigned char*, size_t)> send;
        // Ends the stream after its queued output.
        std::function<void()> shutdown;
        // Turns reading of the agent's output on again after output() said
        // 2 (the stream stops reading by itself then).
        std::function<void()> resumeReading;
    };

    // The set-up when the agent's stream arrived (loop thread): the terminal
    // gets its id, is registered and the browser is told. Throws when the
    // WebSocket is gone.
    TerminalRelay(QvcpTerminalStorage& task, Agent agent);
    // Deregisters.
    ~TerminalRelay();
    TerminalRelay(const TerminalRelay&) = delete;
    TerminalRelay& operator=(const TerminalRelay&) = delete;

    // Agent output for the browser: Socket::send's 0, 1 (the browser is
    // gone) or 2 (1 MiB or more waits: the stream pauses until the
    // WebSocket drains).
    int output(const unsigned char* data, size_t length);
    // The agent's stream closed; the browser is told unless it closed the
    // terminal itself.
    void streamClosed();
    // The browser's keystrokes.
    int input(const unsigned char* data, size_t length) { return agent.send(data, length); }
    // The browser closed the terminal.
    void close();
    // The WebSocket's output drained: reading resumes if it was paused.
    void resume();

    const std::string& getName() const { return name; }
    const std::string& getId() const { return id; }
    uint32_t getTaskId() const { return taskId; }
    uint32_t getRandom() const { return random; }
    const std::shared_ptr<Objects::Server>& getServer() const { return server; }

private:
    Agent agent;
    std::shared_ptr<TerminalStorage> storage;
    std::shared_ptr<Objects::Server> server;
    std::string name;
    std::string id;
    uint32_t taskId;
    uint32_t random;
    bool paused = false;
    bool closedByBrowser = false;
    bool registered = false;
};
