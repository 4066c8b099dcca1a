#include "agent/handlers/ServiceHandler.h"

#include "agent/AgentContext.h"
#include "agent/QvClientJobQueue.h"
#include "agent/handlers/support/HandlerUtils.h"
#include "agent/platform/Journald.h"
#include "agent/platform/Systemd.h"

#include "common/Lua/QvLua.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The panel may name a unit without its type.
std::string fullUnit(const std::string& name)
{
    if (endsWith(name, ".service") || endsWith(name, ".socket") || endsWith(name, ".slice"))
        return name;
    return name + ".service";
}

// Answers and notices leave on the agent's connection to its panel: queued
// while it is down, sent after the next login.
void toPanel(QvcpPacket& packet)
{
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

void answer(const std::string& cmd, unsigned taskId, const json& data)
{
    QvcpPacket packet(cmd + ".status", data);
    packet.setTaskId(taskId);
    toPanel(packet);
}

// What one journal answer may carry.
constexpr uint64_t kMaxLogLines = 5000;
constexpr size_t kMaxLogBytes = 1 << 20;

const char* const kServicesMalformed =
    "Malformed payload: not an object or entry 'services' missing or not an array.";

// What the panel is told when this host has no way to do what it asks: a
// state of the host, not a fault of the agent (409 on the panel's side).
json cannotHere(const std::string& detail)
{
    return json{{"success", false}, {"detail", detail}, {"httpStatus", 409}};
}

// Without a systemd to ask, units are Debian's init scripts, run by the
// scripts' QV.service functions (services.lua) on a worker: an init script
// may take seconds, which the loop thread must not wait for.
bool viaInitScripts(const systemd* sd)
{
    return !sd || !sd->isConnected();
}

// QV.service.<function>(args) on the calling worker: its verdict
// {"status", "msg"} and, in results, every result it gave.
json initScripts(const char* function, const std::string& unit, const std::vector<HandlerUtils::LuaArg>& args,
                 json& results)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    json verdict = json::object();
    HandlerUtils::execLua(verdict, std::string("QV.service.") + function + "(" + HandlerUtils::shownName(unit) + ")",
                          lua, lua["QV"]["service"][function], args, &results);
    return verdict;
}

// The unit's state by its init script, as systemd's states; "invalid"
// when the script cannot tell. Worker only.
systemd::status initScriptState(const std::string& unit, std::string* failure = nullptr)
{
    json results;
    json verdict = initScripts("status", unit, {HandlerUtils::LuaArg::string(unit)}, results);
    if (verdict.value("status", false) && results.is_array() && results.size() >= 2 && results[1].is_string())
        return systemd::text2status(results[1].get<std::string>());
    if (failure)
        *failure = verdict.value("msg", "the init script's state could not be read");
    return systemd::invalid;
}

bool hasServices(const json& data)
{
    return data.is_object() && data.contains("services") && data["services"].is_array();
}

void monitorChange(const std::string& unit, systemd::status state)
{
    std::string name = unit;
    if (endsWith(name, ".service"))
        name.resize(name.size() - 8);
    QvcpPacket packet("systemd.unit.status.change", json{{"name", name}, {"status", systemd::status2name(state)}});
    toPanel(packet);
}

// The units the panel watches that no systemd reports on, with the state
// last told: their init scripts are asked again after the agent's own
// configuration work (which starts and reloads daemons) and on the report
// timer, and a changed state is told as systemd would tell it.
struct InitScriptWatch {
    std::mutex mtx;
    std::map<std::string, std::optional<systemd::status>> units;
    QvClientJobQueue* queue = nullptr;
    // One check waits on the queue at most: a burst of commands asks once.
    std::atomic<bool> checkQueued{false};
};

InitScriptWatch& initScriptWatch()
{
    static InitScriptWatch watch;
    return watch;
}

// The unit's state by its init script, told when it is the first for the
// unit or differs from the last one told. Worker only.
void tellInitScriptState(const std::string& unit)
{
    const systemd::status state = initScriptState(unit);
    InitScriptWatch& watch = initScriptWatch();
    {
        std::lock_guard<std::mutex> lock(watch.mtx);
        auto it = watch.units.find(unit);
        if (it == watch.units.end() || it->second == state)
            return;
        it->second = state;
    }
    monitorChange(unit, state);
}

void monitor(systemd* sd, QvClientJobQueue* queue, QvcpRequest& request, const json& data)
{
    if (!hasServices(data)) {
        request.answer(QvcpError(request, kServicesMalformed));
        return;
    }
    std::vector<std::string> units;
    for (const auto& u : data["services"]) {
        if (!u.is_string())
            continue;
        const std::string unit = fullUnit(u.get<std::string>());
        units.push_back(unit);
        InitScriptWatch& watch = initScriptWatch();
        if (viaInitScripts(sd)) {
            if (queue) {
                {
                    // Told afresh: the panel that names it wants its state.
                    std::lock_guard<std::mutex> lock(watch.mtx);
                    watch.units[unit].reset();
                }
                queue->push(PlainJob([unit] { tellInitScriptState(unit); }));
            }
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(watch.mtx);
            watch.units.erase(unit);
        }
        // The panel learns the present state at once, not only the next
        // change.
        try {
            sd->getUnitStatus(unit, monitorChange);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to get initial service state for service '%s': %s",
                      unit.c_str(), e.what());
        }
    }
    if (sd)
        sd->monitorUnitStatus(units);
}

void unmonitor(systemd* sd, QvcpRequest& request, const json& data)
{
    if (!hasServices(data)) {
        request.answer(QvcpError(request, kServicesMalformed));
        return;
    }
    std::vector<std::string> units;
    for (const auto& u : data["services"])
        if (u.is_string())
            units.push_back(fullUnit(u.get<std::string>()));
    {
        InitScriptWatch& watch = initScriptWatch();
        std::lock_guard<std::mutex> lock(watch.mtx);
        for (const auto& unit : units)
            watch.units.erase(unit);
    }
    if (sd)
        sd->removeMonitorUnitStatus(units);
}

void statusRequest(systemd* sd, QvClientJobQueue* queue, QvcpRequest& request, const json& data)
{
    if (!data.is_object() || !data.contains("service") || !data["service"].is_string())
        throw Qvcp::exception(Qvcp::BadRequest,
                              "Malformed payload: not an object or entry 'service' missing or not a string.");
    const std::string cmd = request.getCmd();
    const unsigned taskId = request.getTaskId();
    const std::string unit = fullUnit(data["service"].get<std::string>());
    const auto stateAnswer = [cmd, taskId](const std::string& name, systemd::status state) {
        answer(cmd, taskId, json{{"success", true}, {"data", {{"status", systemd::status2name(state)}, {"name", name}}}});
    };
    try {
        if (viaInitScripts(sd)) {
            if (!queue)
                throw std::runtime_error("dBus not connected!");
            queue->push(PlainJob([cmd, taskId, unit, stateAnswer] {
                std::string failure;
                const systemd::status state = initScriptState(unit, &failure);
                if (failure.empty())
                    stateAnswer(unit, state);
                else
                    answer(cmd, taskId, json{{"success", false}, {"data", {{"name", unit}}}, {"detail", failure}});
            }));
            return;
        }
        sd->getUnitStatus(unit, stateAnswer);
    } catch (const std::exception& e) {
        answer(cmd, taskId, json{{"success", false}, {"data", {{"name", unit}}}, {"detail", e.what()}});
    }
}

void logRequest(QvcpRequest& request, const json& data)
{
    if (!data.is_object() || !data.contains("service") || !data["service"].is_string() || !data.contains("lines") ||
        !data["lines"].is_number_unsigned())
        throw Qvcp::exception(
            Qvcp::BadRequest,
            "Malformed payload: not an object or entry 'service' and/or 'lines' missing or not a string/number.");
    std::string unit = data["service"].get<std::string>();
    if (!endsWith(unit, ".service"))
        unit += ".service";
    const auto zone = data.contains("timezone") && data["timezone"].is_string()
                          ? DateTimeZone(data["timezone"].get<std::string>())
                          : DateTimeZone::utcTz;
    std::vector<std::string> lines;
    try {
        lines = Journald::getLastLines(unit, std::min(data["lines"].get<uint64_t>(), kMaxLogLines), zone);
    } catch (const Journald::NoJournal& e) {
        answer(request.getCmd(), request.getTaskId(), cannotHere(e.what()));
        return;
    }
    // The newest lines are the ones asked for: the oldest go first.
    size_t bytes = 0, keep = lines.size();
    while (keep > 0 && bytes + lines[keep - 1].size() <= kMaxLogBytes)
        bytes += lines[--keep].size();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(keep));
    answer(request.getCmd(), request.getTaskId(), json{{"success", true}, {"data", lines}});
}

// A control by the unit's init script, on a worker: the answer once the
// script has ended, then the unit's new state as a change, so that the
// panel's pages show it without a systemd to report it.
void initScriptControl(const std::string& cmd, unsigned taskId, const json& about, const std::string& unit,
                       const std::string& action)
{
    json results;
    json verdict = initScripts("control", unit,
                               {HandlerUtils::LuaArg::string(unit), HandlerUtils::LuaArg::string(action)}, results);
    if (verdict.value("status", false)) {
        answer(cmd, taskId, json{{"success", true}, {"data", about}});
        const systemd::status state = initScriptState(unit);
        {
            InitScriptWatch& watch = initScriptWatch();
            std::lock_guard<std::mutex> lock(watch.mtx);
            if (auto it = watch.units.find(unit); it != watch.units.end())
                it->second = state;
        }
        monitorChange(unit, state);
        return;
    }
    const std::string why = verdict.value("msg", "the init script failed");
    Log::log(Log::ERR, 0, nullptr, 0, "Failed to " + action + " service unit " + unit + ": " + why.substr(0, 1024));
    json failed{{"success", false}, {"data", about}, {"detail", why}};
    // No script at all is the host's state, not a failure of one.
    if (why.rfind("no init script", 0) == 0)
        failed["httpStatus"] = 409;
    answer(cmd, taskId, failed);
}

void controlRequest(systemd* sd, QvClientJobQueue* queue, QvcpRequest& request, const json& data)
{
    if (!data.is_object() || !data.contains("service") || !data["service"].is_string() || !data.contains("action") ||
        !data["action"].is_string())
        throw Qvcp::exception(
            Qvcp::BadRequest,
            "Malformed payload: not an object or entry 'service' and/or 'action' missing or not a string.");
    const std::string name = data["service"].get<std::string>();
    const std::string unit = fullUnit(name);
    const std::string action = data["action"].get<std::string>();
    const std::string cmd = request.getCmd();
    const unsigned taskId = request.getTaskId();
    const json about{{"name", name}, {"action", action}};
    try {
        auto done = [cmd, taskId, about] { answer(cmd, taskId, json{{"success", true}, {"data", about}}); };
        auto failed = [cmd, taskId, about, name, action](const std::string&,
                                                         const std::pair<std::string, std::string>& error) {
            Log::log(Log::ERR, 0, nullptr, 0,
                     "Failed to " + action + " service unit " + name + ": " + error.second.substr(0, 1024));
            answer(cmd, taskId, json{{"success", false}, {"data", about}, {"detail", error.second}});
        };
        void (systemd::*call)(const std::string&, systemd::DoneFunction, systemd::ErrorFunction) = nullptr;
        if (action == "start")
            call = &systemd::startUnit;
        else if (action == "stop")
            call = &systemd::stopUnit;
        else if (action == "restart")
            call = &systemd::restartUnit;
        else if (action == "reload")
            call = &systemd::reloadUnit;
        else
            throw Qvcp::exception(Qvcp::BadRequest, "Invalid action");
        if (viaInitScripts(sd)) {
            if (!queue)
                throw std::runtime_error("dBus not connected!");
            queue->push(PlainJob([cmd, taskId, about, unit, action] {
                initScriptControl(cmd, taskId, about, unit, action);
            }));
            return;
        }
        (sd->*call)(unit, done, failed);
    } catch (const Qvcp::exception&) {
        throw;
    } catch (const std::runtime_error& e) {
        answer(cmd, taskId, json{{"success", false}, {"data", about}, {"detail", e.what()}});
    }
}

} // namespace

void ServiceHandler::checkInitScriptStates()
{
    InitScriptWatch& watch = initScriptWatch();
    {
        std::lock_guard<std::mutex> lock(watch.mtx);
        if (watch.units.empty() || !watch.queue)
            return;
    }
    if (watch.checkQueued.exchange(true))
        return;
    watch.queue->push(PlainJob([&watch] {
        watch.checkQueued = false;
        std::vector<std::string> units;
        {
            std::lock_guard<std::mutex> lock(watch.mtx);
            for (const auto& entry : watch.units)
                units.push_back(entry.first);
        }
        for (const auto& unit : units)
            tellInitScriptState(unit);
    }));
}

void ServiceHandler::addRoutes(QvcpRouter& router, systemd* sd, QvClientJobQueue* queue)
{
    {
        InitScriptWatch& watch = initScriptWatch();
        std::lock_guard<std::mutex> lock(watch.mtx);
        watch.queue = queue;
    }
    HandlerUtils::setAfterConfigure(&ServiceHandler::checkInitScriptStates);
    router.addCmd("systemd.unit.status.monitor", false,
                  [sd, queue](QvcpRequest& r, nlohmann::json& data) { monitor(sd, queue, r, data); });
    router.addCmd("systemd.unit.status.unmonitor", false,
                  [sd](QvcpRequest& r, nlohmann::json& data) { unmonitor(sd, r, data); });
    router.addCmd("systemd.unit.status.request", false,
                  [sd, queue](QvcpRequest& r, nlohmann::json& data) { statusRequest(sd, queue, r, data); });
    if (sd)
        sd->setStatusMonitorCallback(monitorChange);
    router.addCmd("systemd.unit.log.get", false, [](QvcpRequest& r, nlohmann::json& data) { logRequest(r, data); });
    router.addCmd("systemd.unit.control", false,
                  [sd, queue](QvcpRequest& r, nlohmann::json& data) { controlRequest(sd, queue, r, data); });
}
