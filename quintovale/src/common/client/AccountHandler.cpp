#include "common/client/AccountHandler.h"

#include "common/Lua/QvLua.h"
#include "common/client/ClientChild.h"
#include "common/client/HandlerUtils.h"
#include "common/client/QvcpAnswer.h"
#include "common/client/Quota.h"
#include "common/client/WebspaceExecTransferClient.h"

#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

using nlohmann::json;
using HandlerUtils::LuaArg;

namespace {

json copyOf(const json& data, const char* key)
{
    return data.is_object() && data.contains(key) ? data[key] : json();
}

void updateVhostConfig(QvcpRequest& request, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    Log::log(Log::DEBUG, 0, nullptr, 0, "Got vHost config request...");
    json result = json::object();
    for (const char* key : {"name", "server", "updatestatus"})
        result[key] = copyOf(data, key);
    const std::string name = data.at("name").get<std::string>();
    HandlerUtils::execLua(result, "QV.web.configureVHost(" + name + ")", lua, lua["QV"]["web"]["configureVHost"],
        {LuaArg::json(data)});
    HandlerUtils::answerPanel(request, result);
}

void disableVhostConfig(QvcpRequest&, json& data)
{
    QvLua::State& lua = HandlerUtils::workerLua();
    Log::log(Log::DEBUG, 0, nullptr, 0, "Got vHost disable request...");
    json result = json::object();
    result["name"] = copyOf(data, "name");
    const std::string name = data.at("name").get<std::string>();
    // The panel expects no answer: the outcome is in the log only.
    HandlerUtils::execLua(result, "QV.web.disableVhostConfig(" + name + ")", lua,
        lua["QV"]["web"]["disableVhostConfig"], {LuaArg::json(data)});
}

// The group quota of every web space the panel names: the limit is set
// where it differs from the wanted one (none: 0), the usage goes back as
// "quota.report". An entry that fails is logged and left out.
void quotaRequest(QvcpRequest&, json& data)
{
    json report = json::array();
    if (data.is_array()) {
        for (const auto& item : data) {
            std::string group;
            try {
                group = item.at("group").get<std::string>();
                const std::string path = item.at("path").get<std::string>();
                const uint64_t wanted = item.contains("quota") ? item["quota"].get<uint64_t>() : 0;
                Quota q(Quota::Group, group, path);
                q.get();
                if (q.getKbHard() != wanted) {
                    q.setKbHard(wanted);
                    q.set();
                }
                report.push_back({{"group", group}, {"kb_used", q.getKbUsed()}, {"n_used", q.getInoUsed()}});
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Quota of group '%.64s' failed: %s", group.c_str(), e.what());
            }
        }
    }
    if (ProtocolClient* client = ClientChild::_serverClient) {
        QvcpPacket packet("quota.report", report);
        client->send(packet, true);
    }
}

// Runs a program in a web space; its output travels over a transfer
// connection, so success sends no answer.
void webspaceExec(QvcpRequest& request, json& data)
{
    for (const char* key : {"random", "cmd", "args", "cwd", "username", "rhost", "ruser"})
        if (!data.is_object() || !data.contains(key)) {
            Log::log(Log::ERR, 0, nullptr, 0,
                "Malformed exec request: check that random, cmd, args, cwd, username, rhost and ruser are set in "
                "payload json");
            client::Qvcp::sendMsg2Srv(request, false, "Internal error", Http::INTERNAL_SERVER_ERROR, json::object());
            return;
        }
    const uint32_t random = data["random"].get<uint32_t>();
    std::string program = data["cmd"].get<std::string>();
    std::vector<std::string> args = data["args"].get<std::vector<std::string>>();
    std::string cwd = data["cwd"].get<std::string>();
    std::string user = data["username"].get<std::string>();
    std::string rhost = data["rhost"].get<std::string>();
    std::string ruser = data["ruser"].get<std::string>();
    try {
        WebspaceExecTransferClient::exec(request.getCmd(), request.getTaskId(), random, std::move(program),
            std::move(args), std::move(cwd), std::move(user), std::move(rhost), std::move(ruser));
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Exception while starting webspace exec: %s", e.what());
        throw ::Qvcp::exception(::Qvcp::ServiceUnavailable, std::string("Exception while starting webspace exec: ") + e.what());
    }
}

} // namespace

void AccountHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.web.vhostConfig", true, updateVhostConfig);
    router.addCmd("quota.request", true, quotaRequest);
    router.addCmd("QV.web.disableVhostConfig", true, disableVhostConfig);
    router.addCmd("QV.webspace.exec", true, webspaceExec);
}
