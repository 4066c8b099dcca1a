#pragma once
// A stand-in panel for the agent's tests: a control-protocol server on a
// Unix socket of the test's directory (or on TCP with TLS), on a loop thread
// of its own. It
// accepts the agent's "AUTH" with "AUTH_OK", records every packet the agent
// sends and sends the agent the commands a test gives it.

#include "TestSupport.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agenttest {

using nlohmann::json;

struct Packet {
    std::string cmd;
    uint32_t taskId = 0;
    json data;
};

class FakePanel {
public:
    explicit FakePanel(const std::string& path) { listen(std::make_unique<ListenSocket>(path, 0600, "", ""), nullptr); }
    // Over TCP with TLS: a context that has CA certificates requires the
    // agent's certificate. It must outlive the panel.
    FakePanel(const std::string& host, const std::string& port, TlsContext& tls)
    {
        listen(std::make_unique<ListenSocket>(host, port), &tls);
    }
    ~FakePanel()
    {
        _stop = true;
        _loop.wakeup();
        _thread.join();
        _listener->close();
        _listener->remove();
        _manager.reset();
        _listener.reset();
    }
    FakePanel(const FakePanel&) = delete;
    FakePanel& operator=(const FakePanel&) = delete;

    // Sends a command to the logged-in agent; false without one.
    bool send(const std::string& cmd, const json& data, uint32_t taskId = 0)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (!_agent)
            return false;
        QvcpPacket packet(cmd, data);
        packet.setTaskId(taskId);
        return _agent->send(packet) == 0;
    }

    // Sends a command whose JSON data is the text as it stands, unread (as
    // a hostile or broken panel would); false without an agent.
    bool sendRaw(const std::string& cmd, const std::string& text, uint32_t taskId = 0)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (!_agent)
            return false;
        QvcpPacket packet(cmd);
        packet.setFormat(QvcpPacket::Json);
        packet.setData(text);
        packet.setTaskId(taskId);
        return _agent->send(packet) == 0;
    }

    // Waits until a packet fits; the first one that does, from `from` on.
    bool waitFor(const std::function<bool(const Packet&)>& fits, Packet* out = nullptr, double seconds = testsupport::kWaitSeconds,
        size_t from = 0)
    {
        std::unique_lock<std::mutex> lock(_mtx);
        bool found = _cv.wait_for(lock, std::chrono::milliseconds(static_cast<long>(seconds * 1000)), [&] {
            for (size_t i = from; i < _packets.size(); ++i)
                if (fits(_packets[i])) {
                    if (out)
                        *out = _packets[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    bool waitForCmd(const std::string& cmd, Packet* out = nullptr, double seconds = testsupport::kWaitSeconds, size_t from = 0)
    {
        return waitFor([&cmd](const Packet& p) { return p.cmd == cmd; }, out, seconds, from);
    }
    bool waitForAnswer(const std::string& cmd, uint32_t taskId, Packet* out = nullptr, double seconds = testsupport::kWaitSeconds)
    {
        return waitFor([&](const Packet& p) { return p.cmd == cmd && p.taskId == taskId; }, out, seconds);
    }
    // Waits until n packets have come (counted since the last clear()).
    bool waitForCount(size_t n, double seconds = testsupport::kWaitSeconds)
    {
        std::unique_lock<std::mutex> lock(_mtx);
        return _cv.wait_for(lock, std::chrono::milliseconds(static_cast<long>(seconds * 1000)),
            [&] { return _packets.size() >= n; });
    }
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _packets;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _packets.size();
    }
    int logins()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _logins;
    }

    // The answers to the agent's next logins, in order: null answers
    // nothing (a panel that took the connection and stalls). Past the list
    // a login gets the configuration the panel gives: its data port one
    // above its control port.
    void answerLogins(std::vector<json> answers)
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _loginAnswers = std::move(answers);
    }
    // The agent's "AUTH" packets so far, answered or not.
    int loginAttempts()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        return _attempts;
    }

    // Closes the logged-in agent's connection, as a panel that goes away
    // does; the agent logs in again once its requests are done.
    void dropAgent()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        if (_agent)
            _agent->shutdown();
        _agent = nullptr;
    }

    // Forgets the packets seen so far (a long run keeps the search short).
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _packets.clear();
    }

private:
    void listen(std::unique_ptr<ListenSocket> listener, TlsContext* tls)
    {
        Socket::init(_loop);
        QvcpConnection::init(_loop);
        _manager = std::make_unique<ConnectionManager>(&_loop);
        _listener = std::move(listener);
        _listener->listen(_loop, [this](Socket&& s) { accept(std::move(s)); }, tls);
        _thread = std::thread([this] {
            while (!_stop)
                _loop.run();
        });
    }

    void record(QvcpRequest& request)
    {
        Packet p;
        p.cmd = request.getCmd();
        p.taskId = request.getTaskId();
        p.data = request.getDataJson();
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _packets.push_back(std::move(p));
        }
        _cv.notify_all();
    }

    void accept(Socket&& socket)
    {
        auto* c = new QvcpConnection(_manager.get(), std::move(socket));
        c->setAuthCb("internal", [this](const std::string&, QvcpRequest& r) {
            auto& conn = r.getConnection<QvcpConnection>();
            if (r.getCmd() == "AUTH") {
                json answer = {{"serverConfig", {{"qvcp_data_port_offset", "1"}}}};
                {
                    std::lock_guard<std::mutex> lock(_mtx);
                    if (static_cast<size_t>(_attempts) < _loginAnswers.size())
                        answer = _loginAnswers[static_cast<size_t>(_attempts)];
                    ++_attempts;
                    if (!answer.is_null()) {
                        _agent = &conn;
                        ++_logins;
                    }
                }
                if (!answer.is_null()) {
                    conn.setAuthenticated(true);
                    r.answer(QvcpPacket("AUTH_OK", answer));
                }
            }
            // Recorded once "AUTH_OK" is on its way: a test that saw the
            // "AUTH" may send the agent commands at once.
            record(r);
            conn.finish(r);
        });
        c->setRequestCompleteCb([this](QvcpRequest& r) {
            record(r);
            r.getConnection<QvcpConnection>().finish(r);
        });
        c->setDisconnectCb([this](QvcpConnection& conn) {
            std::lock_guard<std::mutex> lock(_mtx);
            if (_agent == &conn)
                _agent = nullptr;
        });
        _manager->registerConnection(c);
    }

    EventLoop _loop;
    std::unique_ptr<ConnectionManager> _manager;
    std::unique_ptr<ListenSocket> _listener;
    std::mutex _mtx;
    std::condition_variable _cv;
    std::vector<Packet> _packets;
    QvcpConnection* _agent = nullptr;
    int _logins = 0;
    int _attempts = 0;
    std::vector<json> _loginAnswers;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

} // namespace agenttest
