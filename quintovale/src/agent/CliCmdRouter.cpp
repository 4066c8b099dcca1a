#include "agent/CliCmdRouter.h"

#include "agent/AgentContext.h"
#include "agent/ClientChild.h"
#include "agent/QvcpCliPacket.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Log.h"

#include <algorithm>

using nlohmann::json;

std::map<uint32_t, CliCmdRouter::openRequest> CliCmdRouter::_openRequests;
std::mutex CliCmdRouter::_openMtx;
std::vector<std::unique_ptr<EventWatcherTimer>> CliCmdRouter::_retired;

namespace {

json failure(const std::string& detail)
{
    return json{{"success", false}, {"detail", detail}};
}

QvcpPacket statusPacket(uint32_t taskId, const json& data)
{
    QvcpPacket packet("cli.execute.status", data);
    packet.setTaskId(taskId);
    return packet;
}

} // namespace

CliCmdRouter& CliCmdRouter::instance()
{
    static CliCmdRouter router;
    return router;
}

void CliCmdRouter::addCmd(const std::string& name, Handler handler, const std::string& help, const std::string& usage)
{
    _handlers[name] = std::move(handler);
    _help[name] = help;
    if (!usage.empty())
        _usage[name] = usage;
}

void CliCmdRouter::answer(QvcpRequest& request, const json& data)
{
    request.answer(QvcpPacket(request, data, ".status"));
}

void CliCmdRouter::operator()(QvcpRequest& request, const json& data)
{
    {
        std::lock_guard<std::mutex> lock(_openMtx);
        _retired.clear();
    }
    try {
        if (!data.is_object() || !data.contains("input") || !data["input"].is_array() || data["input"].empty() ||
            !data["input"][0].is_string()) {
            // An empty or non-list "input" is a form error answered below
            // with the generic text, as the other form errors are.
            if (data.is_object() && data.contains("input") && (!data["input"].is_array() || data["input"].empty()))
                throw std::runtime_error("input is no list of words");
            answer(request, failure("malformed payload received"));
            return;
        }
        const json& input = data["input"];
        const std::string command = input[0].get<std::string>();
        if (command != "help") {
            auto it = _handlers.find(command);
            if (it == _handlers.end()) {
                answer(request, failure("command not found"));
                return;
            }
            std::vector<std::string> args;
            for (const auto& word : input)
                args.push_back(word.get<std::string>());
            json result = it->second(command, args, request);
            if (!result.is_null())
                answer(request, result);
            else
                wait(request, data);
            return;
        }
        if (input.size() == 2) {
            const std::string name = input[1].get<std::string>();
            auto help = _help.find(name);
            if (help != _help.end() && !help->second.empty()) {
                auto usage = _usage.find(name);
                answer(request, json{{"success", true}, {"data", usage != _usage.end() ? usage->second : help->second}});
                return;
            }
        }
        std::string text = "Quintovale Commands:\n";
        for (const auto& [name, help] : _help)
            text += help;
        answer(request, json{{"success", true}, {"data", text}});
    } catch (const Qvcp::exception& e) {
        answer(request, failure(e.what()));
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "CLI error: %s", e.what());
        answer(request, failure("an error occured while executing see log for details"));
    }
}

void CliCmdRouter::wait(QvcpRequest& request, const json& data)
{
    if (!data.contains("timeout") || !data["timeout"].is_number())
        throw std::runtime_error("timeout missing for a command that answers later");
    const double seconds = data["timeout"].get<double>();
    if (!(seconds >= 0))
        throw std::runtime_error("invalid timeout");
    const uint32_t taskId = request.getTaskId();
    EventLoop* loop = QvcpTask::getEvLoop();
    if (!loop)
        throw std::runtime_error("no event loop for the wait");
    std::unique_ptr<EventWatcherTimer> timer(loop->watchTimer(
        seconds,
        [taskId](int) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "CLI Task %u timed out", taskId);
            sendAsyncResponse(taskId, failure("Command timed out"));
        },
        false, false));
    std::lock_guard<std::mutex> lock(_openMtx);
    if (_openRequests.count(taskId))
        return; // the older wait stays; this request goes unanswered
    auto* connection = &request.getConnection<QvcpConnection>();
    timer->start();
    _openRequests.emplace(taskId, openRequest{connection, taskId, std::move(timer)});
}

void CliCmdRouter::sendAsyncResponse(uint32_t taskId, const json& answerData)
{
    std::unique_ptr<EventWatcherTimer> timer;
    QvcpConnection* connection = nullptr;
    {
        std::lock_guard<std::mutex> lock(_openMtx);
        auto it = _openRequests.find(taskId);
        if (it != _openRequests.end()) {
            connection = it->second.connection;
            timer = std::move(it->second.timer);
            _openRequests.erase(it);
        }
    }
    if (!connection) {
        std::string text = answerData.dump(2);
        if (text.size() > 1024)
            text = text.substr(0, 1024) + "...";
        Log::log(Log::INFO, 0, nullptr, 0, "TaskId for async cli answer not found: " + text);
        return;
    }
    if (timer) {
        timer->stop();
        std::lock_guard<std::mutex> lock(_openMtx);
        _retired.push_back(std::move(timer));
    }
    // Sent only while the connection is still one of the open service
    // connections: one that closed meanwhile is gone or going.
    std::lock_guard<std::mutex> lock(ClientChild::_serviceSendMtx);
    auto& list = ClientChild::_serviceConnections;
    if (std::find(list.begin(), list.end(), connection) != list.end())
        connection->send(statusPacket(taskId, answerData));
}

void CliCmdRouter::returnAnswer(QvcpRequest& request, json& data)
{
    sendAsyncResponse(request.getTaskId(), data);
}

json CliCmdRouter::forward(const std::string& command, const std::vector<std::string>& args, QvcpRequest& request)
{
    QvcpCliPacket packet("execute." + command, request);
    packet.setData(json{{"cmd", command}, {"params", args}});
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
    return nullptr;
}

json CliCmdRouter::forwardPrivilegedOnly(
    const std::string& command, const std::vector<std::string>& args, QvcpRequest& request)
{
    if (request.getPeerUid() != 0)
        return failure("Request '" + command + "' not allowed for unprivileged users!");
    return forward(command, args, request);
}

void CliCmdRouter::connectionClosed(QvcpConnection* connection)
{
    std::lock_guard<std::mutex> lock(_openMtx);
    for (auto it = _openRequests.begin(); it != _openRequests.end();) {
        if (it->second.connection == connection) {
            // Stopped timers are kept until the loop clears them: this may
            // run on a worker, and deleting a watcher belongs to the loop.
            if (it->second.timer)
                it->second.timer->stop();
            _retired.push_back(std::move(it->second.timer));
            it = _openRequests.erase(it);
        } else {
            ++it;
        }
    }
}

void CliCmdRouter::clear()
{
    std::lock_guard<std::mutex> lock(_openMtx);
    _openRequests.clear();
    _retired.clear();
}
