#pragma once
// The commands of command-line clients (the service "cli"): a command line
// as a list of words in "cli.execute", answered with "cli.execute.status".
// A command may answer later: it is forwarded to the panel, whose answer
// is handed to the waiting command line unless a timeout ends the wait.
//
// Threads: the tables are filled at the agent's start and only read
// afterwards. Commands, the panel's answers and the wait timers run on the
// loop thread; a command-line connection may close on another thread, so
// the waiting requests are guarded by a mutex of their own, and a waiting
// request keeps its connection and task id, never the request itself
// (which is finished when its handler returns).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class EventWatcherTimer;
class QvcpConnection;
class QvcpRequest;

class CliCmdRouter {
public:
    using Handler =
        std::function<nlohmann::json(const std::string& command, const std::vector<std::string>& args, QvcpRequest&)>;

    void addCmd(const std::string& name, Handler handler, const std::string& help, const std::string& usage);
    void operator()(QvcpRequest& request, const nlohmann::json& data);

    static void sendAsyncResponse(uint32_t taskId, const nlohmann::json& answer);
    static void returnAnswer(QvcpRequest& request, nlohmann::json& data);
    static nlohmann::json forward(const std::string& command, const std::vector<std::string>& args, QvcpRequest& request);
    static nlohmann::json forwardPrivilegedOnly(
        const std::string& command, const std::vector<std::string>& args, QvcpRequest& request);

    // A command-line connection has closed: its waiting requests are
    // dropped, their late answers will only be logged.
    static void connectionClosed(QvcpConnection* connection);
    // Agent end (loop thread): drops every waiting request and its timer.
    static void clear();

    static CliCmdRouter& instance();

private:
    struct openRequest {
        QvcpConnection* connection;
        uint32_t taskId;
        std::unique_ptr<EventWatcherTimer> timer;
    };

    void wait(QvcpRequest& request, const nlohmann::json& data);
    static void answer(QvcpRequest& request, const nlohmann::json& data);

    std::map<std::string, Handler> _handlers;
    std::map<std::string, std::string> _help;
    std::map<std::string, std::string> _usage;

    static std::map<uint32_t, openRequest> _openRequests;
    static std::mutex _openMtx;
    // Timers whose wait has ended, deleted on the loop thread outside their
    // own callback.
    static std::vector<std::unique_ptr<EventWatcherTimer>> _retired;
};
