#include "agent/handlers/Live.h"

#include "agent/AgentContext.h"
#include "common/OS.h"
#include "agent/platform/ProcList.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>

using nlohmann::json;

namespace {

constexpr double kInterval = 0.5;
// More open views than a panel has browsers is a panel gone wrong: the
// agent does not let it grow without bound.
constexpr size_t kMaxViews = 256;

const char* const kCpuKeys[] = {"cpu_user", "cpu_system", "cpu_nice", "cpu_idle", "cpu_wait", "cpu_irq", "cpu_sirq",
    "cpu_steal", "cpu_guest"};

struct View {
    std::unique_ptr<EventWatcherTimer> timer;
    json request;
    json previous; // the last statistics, for the tick differences
};

std::map<unsigned int, View> statsViews;
std::map<unsigned int, View> procViews;

void push(const char* cmd, json data)
{
    QvcpPacket packet(cmd, data);
    AgentContext::toPanel(packet, AgentContext::WhileAway::Drop);
}

void statsTick(unsigned int task)
{
    auto it = statsViews.find(task);
    if (it == statsViews.end())
        return;
    View& view = it->second;
    json stats = OS::getOsStats();
    json sent = stats;
    for (const char* key : kCpuKeys) {
        if (!stats.contains(key))
            continue;
        const auto now = stats[key].get<unsigned long long>();
        const auto before = view.previous.contains(key) ? view.previous[key].get<unsigned long long>() : now;
        sent[key] = now >= before ? now - before : 0ull;
    }
    view.previous = std::move(stats);
    json data = view.request.is_object() ? view.request : json::object();
    data["stats"] = std::move(sent);
    push("STATS.live", std::move(data));
}

void procTick(unsigned int task, uid_t uid)
{
    auto it = procViews.find(task);
    if (it == procViews.end())
        return;
    json data = it->second.request;
    data["proclist"] = ProcList::getByUid(uid);
    push("proclist.live", std::move(data));
}

bool full(QvcpRequest& request)
{
    if (statsViews.size() + procViews.size() < kMaxViews)
        return false;
    Log::logf(Log::WARNING, 0, nullptr, 0, "Too many live views open, refusing %s", request.getCmd().c_str());
    return true;
}

} // namespace

void Live::addRoutes(QvcpRouter& router, EventLoop& loop)
{
    EventLoop* lp = &loop;
    router.addCmd("STATS.live.enable", false, [lp](QvcpRequest& request, json& data) {
        const unsigned int task = request.getTaskId();
        if (statsViews.count(task) || full(request))
            return;
        View& view = statsViews[task];
        view.request = data.is_object() ? data : json::object();
        view.previous = OS::getOsStats();
        view.timer.reset(lp->watchTimer(kInterval, [task](int) { statsTick(task); }, true, true));
    });
    router.addCmd("STATS.live.disable", false,
        [](QvcpRequest& request, json&) { statsViews.erase(request.getTaskId()); });
    router.addCmd("proclist.live.enable", false, [lp](QvcpRequest& request, json& data) {
        const unsigned int task = request.getTaskId();
        if (procViews.count(task) || full(request))
            return;
        uid_t uid = 0;
        try {
            uid = std::get<0>(Util::getpwnam(data.at("username").get<std::string>()));
        } catch (const std::exception& e) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Live process list refused: %s", e.what());
            return;
        }
        View& view = procViews[task];
        view.request = data;
        view.timer.reset(lp->watchTimer(kInterval, [task, uid](int) { procTick(task, uid); }, true, true));
    });
    router.addCmd("proclist.live.disable", false,
        [](QvcpRequest& request, json&) { procViews.erase(request.getTaskId()); });
}

void Live::cleanup()
{
    statsViews.clear();
    procViews.clear();
}
