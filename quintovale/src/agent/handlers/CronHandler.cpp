#include "agent/handlers/CronHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/handlers/support/HandlerUtils.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

// The panel sends an account's whole list on every change of its jobs, and
// two quick changes can run on two workers at once. Each update is numbered
// as it arrives; an update older than the list already written for its
// account writes nothing, so the list that arrived last stays in place and
// the answer to the older one settles nothing the newer one carried.
struct Arrivals {
    std::mutex mutex;
    uint64_t last = 0;
    // Numbers of the updates on their way to a worker.
    std::unordered_map<const QvcpRequest*, uint64_t> pending;
    // The number of the list in place, per account.
    std::unordered_map<std::string, uint64_t> written;
    // Held from the comparison to the record of the written list.
    std::mutex writing;
};

Arrivals& arrivals()
{
    static Arrivals a;
    return a;
}

} // namespace

void CronHandler::arrived(const QvcpRequest& request)
{
    Arrivals& a = arrivals();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.pending[&request] = ++a.last;
}

void CronHandler::cronUpdate(QvcpRequest& request, json& data)
{
    Arrivals& a = arrivals();
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        if (auto it = a.pending.find(&request); it != a.pending.end()) {
            number = it->second;
            a.pending.erase(it);
        }
    }
    QvLua::State& lua = HandlerUtils::workerLua();
    // A malformed request fails here, before any Lua call, and the router
    // answers it; the crontab stays as it was.
    const std::string& account = data.at("account").get_ref<const std::string&>();
    // The handler's own copy of the request: the crontab is moved out of it,
    // copied once into the answer.
    json crontab = data.contains("crontab") ? std::move(data["crontab"]) : json();
    const bool suspended = data.contains("suspended") ? data["suspended"].get<bool>() : json().get<bool>();
    std::string mail;
    if (data.is_object() && data.contains("mailto"))
        mail = data["mailto"].get<std::string>();

    json result{{"cronjobs", crontab}, {"account", account}};
    // The account is the peer's text: bounded in the log.
    std::string label = "QV.cron.update(";
    label.append(account, 0, 64);
    label.append(account.size() > 64 ? "...)" : ")");
    {
        std::lock_guard<std::mutex> writing(a.writing);
        uint64_t inPlace = 0;
        {
            std::lock_guard<std::mutex> lock(a.mutex);
            if (auto it = a.written.find(account); it != a.written.end())
                inPlace = it->second;
        }
        if (number != 0 && number < inPlace) {
            // A newer list of this account is already written.
            Log::logf(Log::INFO, 0, nullptr, 0, "%s: a newer crontab is in place", label.c_str());
            result["status"] = true;
        } else {
            HandlerUtils::execLua(result, label, lua, lua["QV"]["cron"]["update"],
                {LuaArg::string(account), mail.empty() ? LuaArg::nil() : LuaArg::string(mail),
                    crontab.is_null() ? LuaArg::nil() : LuaArg::json(std::move(crontab)), LuaArg::boolean(suspended)});
            if (number != 0 && result.value("status", false) == true) {
                std::lock_guard<std::mutex> lock(a.mutex);
                a.written[account] = number;
            }
        }
    }
    HandlerUtils::answerPanel(request, result);
}

void CronHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.cron.update", true, &CronHandler::cronUpdate);
}
