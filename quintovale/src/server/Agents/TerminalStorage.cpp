#include "server/Agents/TerminalStorage.h"

#include "server/Objects/Servers/Server.h"
#include "server/WebApp/WebsocketPush.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketPacket.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace {

struct Entry : public RSStorage {
    explicit Entry(std::shared_ptr<TerminalStorage> s) : storage(std::move(s)) {}
    std::shared_ptr<TerminalStorage> storage;
};

std::string path(const std::string& name, const std::string& tail)
{
    return "/term/" + name + "/" + tail;
}

} // namespace

std::shared_ptr<TerminalStorage> TerminalStorage::of(WebsocketConnection& connection)
{
    auto target = WebsocketPush::of(connection);
    HttpRequest& request = connection.getRequest();
    std::lock_guard<std::mutex> lock(request.storageMtx);
    auto it = request.storage.find(kStorageKey);
    if (it != request.storage.end())
        return static_cast<Entry&>(*it->second).storage;
    auto storage = std::make_shared<TerminalStorage>(std::move(target));
    request.storage[kStorageKey] = std::make_shared<Entry>(storage);
    return storage;
}

std::shared_ptr<TerminalStorage> TerminalStorage::find(HttpRequest& request)
{
    std::lock_guard<std::mutex> lock(request.storageMtx);
    auto it = request.storage.find(kStorageKey);
    if (it == request.storage.end())
        return nullptr;
    return static_cast<Entry&>(*it->second).storage;
}

TerminalStorage::TerminalStorage(std::shared_ptr<WebsocketPush> t) : target(std::move(t)) {}

TerminalStorage::~TerminalStorage() = default;

size_t TerminalStorage::count(const std::string& name) const
{
    auto it = terminals.find(name);
    return it == terminals.end() ? 0 : it->second.size();
}

void TerminalStorage::add(const std::string& name, const std::string& id, TerminalRelay* relay)
{
    terminals[name].emplace(id, relay);
}

TerminalRelay* TerminalStorage::getConnection(const std::string& name, const std::string& id) const
{
    std::lock_guard<std::mutex> lk(mutex);
    return terminals.at(name).at(id);
}

void TerminalStorage::remove(const std::string& name, const std::string& id)
{
    std::lock_guard<std::mutex> lk(mutex);
    auto it = terminals.find(name);
    if (it == terminals.end())
        return;
    it->second.erase(id);
    if (it->second.empty())
        terminals.erase(it);
}

std::string TerminalStorage::nextId(const std::string& name)
{
    return std::to_string(nextIds[name]++);
}

int TerminalStorage::send(const std::string& cmd, const std::string& dataJson)
{
    WebsocketPacket packet(WebsocketPacket::TEXT);
    packet.setData("{\"cmd\":" + nlohmann::json(cmd).dump() + ",\"data\":" + dataJson + "}");
    int result = 1;
    if (!target->with([&](WebsocketConnection& c, HttpRequest&) { result = c.send(packet); }))
        return 1;
    return result;
}

void TerminalStorage::watchDrain()
{
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (drainWatched)
            return;
        drainWatched = true;
    }
    std::weak_ptr<TerminalStorage> weak = weak_from_this();
    target->with([&](WebsocketConnection&, HttpRequest& request) {
        // The WebSocket's own drain handler does nothing, so the HTTP
        // connection's hook is free for the terminals (it is cleared when the
        // upgrade request ends).
        request.getConnection<HttpConnection>().setBuffEmptyCb([weak] {
            if (auto storage = weak.lock())
                storage->resumePaused();
        });
    });
}

void TerminalStorage::resumePaused()
{
    std::vector<TerminalRelay*> relays;
    {
        std::lock_guard<std::mutex> lk(mutex);
        for (auto& [name, ids] : terminals)
            for (auto& [id, relay] : ids)
                relays.push_back(relay);
    }
    // Loop thread: the relays cannot go away meanwhile.
    for (TerminalRelay* relay : relays)
        relay->resume();
}

void TerminalStorage::disconnect()
{
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (disconnected)
            return;
        disconnected = true;
    }
    EventLoop* loop = QvcpTask::getEvLoop();
    if (!loop || loop->isLoopThread()) {
        shutdownAll();
        return;
    }
    // Sockets belong to the loop thread; the storage stays alive for the
    // call, and what is registered then is alive then.
    std::weak_ptr<TerminalStorage> weak = weak_from_this();
    loop->watchAsync([weak] {
        if (auto storage = weak.lock())
            storage->shutdownAll();
    }, true)->trigger();
}

void TerminalStorage::shutdownAll()
{
    std::vector<TerminalRelay*> relays;
    {
        std::lock_guard<std::mutex> lk(mutex);
        for (auto& [name, ids] : terminals)
            for (auto& [id, relay] : ids)
                relays.push_back(relay);
    }
    for (TerminalRelay* relay : relays)
        relay->close();
}

QvcpTerminalStorage::QvcpTerminalStorage(HttpRequest& r, std::shared_ptr<TerminalStorage> t, std::string n,
    std::shared_ptr<Objects::Server> s)
    : request(&r), name(std::move(n)), server(std::move(s)), terminals(std::move(t))
{
    enableTimeout(30);
}

QvcpTerminalStorage::~QvcpTerminalStorage() = default;

void QvcpTerminalStorage::terminalArrived(TransferConnection& c)
{
    TransferConnection* stream = &c;
    TerminalRelay::Agent agent{
        [stream](const unsigned char* data, size_t length) { return stream->sendToAgent(data, length); },
        [stream] { stream->shutdown(); },
        [stream] { stream->requestBufEmpty(); },
    };
    // The stream owns the relay through its two callbacks: it lives as long
    // as the stream, and the stream outlives it.
    auto relay = std::make_shared<TerminalRelay>(*this, std::move(agent));
    c.bindTerminal(request, server.get(), name, relay->getId(),
        [relay](const unsigned char* data, size_t length) { return relay->output(data, length); },
        [relay](TransferConnection&, bool) { relay->streamClosed(); });
}

TerminalRelay::TerminalRelay(QvcpTerminalStorage& task, Agent a)
    : agent(std::move(a)), storage(task.terminals), server(task.server), name(task.name), taskId(task.getId()),
      random(task.getRandom())
{
    if (!storage)
        throw std::runtime_error("Terminal task without its WebSocket");
    Log::log(Log::DEBUG, 0, nullptr, 0,
        "Transfer connection for webterminal arrived: " + name + "/" + std::to_string(taskId) + "/" +
            std::to_string(random));
    storage->watchDrain();
    {
        auto lk = storage->lock();
        if (storage->disconnected)
            throw std::runtime_error("The terminal's WebSocket is closed");
        id = storage->nextId(name);
        Log::log(Log::DEBUG, 0, nullptr, 0, "Got TermId:" + id);
        storage->add(name, id, this);
        registered = true;
    }
    task.connection = this;
    if (storage->send(path(name, "new/response"), "{\"id\":" + nlohmann::json(id).dump() + ",\"success\":true}") == 1) {
        storage->remove(name, id);
        registered = false;
        throw std::runtime_error("The terminal's WebSocket is closed");
    }
}

TerminalRelay::~TerminalRelay()
{
    if (registered)
        storage->remove(name, id);
}

int TerminalRelay::output(const unsigned char* data, size_t length)
{
    if (length == 0)
        return 0;
    std::string bytes;
    bytes.reserve(length * 4 + 2);
    bytes += '[';
    for (size_t i = 0; i < length; ++i) {
        if (i)
            bytes += ',';
        bytes += std::to_string(static_cast<unsigned>(data[i]));
    }
    bytes += ']';
    int result = storage->send(path(name, id + "/output"), bytes);
    // Resumed by the WebSocket's drain (watchDrain).
    if (result == 2)
        paused = true;
    return result;
}

void TerminalRelay::resume()
{
    if (!paused)
        return;
    paused = false;
    agent.resumeReading();
}

void TerminalRelay::close()
{
    closedByBrowser = true;
    if (registered) {
        storage->remove(name, id);
        registered = false;
    }
    agent.shutdown();
}

void TerminalRelay::streamClosed()
{
    if (registered) {
        storage->remove(name, id);
        registered = false;
    }
    if (!closedByBrowser)
        storage->send(path(name, id + "/closed"), "null");
}
