#include "agent/handlers/AccountHandler.h"

#include "common/Lua/QvLua.h"
#include "agent/AgentContext.h"
#include "agent/handlers/support/HandlerUtils.h"
#include "agent/QvcpAnswer.h"
#include "common/Quota.h"
#include "agent/transfer/WebspaceExecTransferClient.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <climits>

using nlohmann::json;

namespace {

// The wanted limit of an entry in KiB: a signed 64-bit number, a fraction
// cut off, absent or negative meaning none (0). Anything but a number
// fails the command.
int64_t wantedKb(const json& entry)
{
    if (!entry.contains("quota"))
        return 0;
    const json& q = entry["quota"];
    int64_t kb = 0;
    if (q.is_number_unsigned())
        kb = q.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(q.get<uint64_t>());
    else if (q.is_number_integer())
        kb = q.get<int64_t>();
    else if (q.is_number_float()) {
        const double d = q.get<double>();
        kb = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
    } else
        throw std::runtime_error("quota.request: \"quota\" is not a number");
    return kb < 0 ? 0 : kb;
}

// The group quota of every web space the panel names: the limit is set
// where it differs from the wanted one, the usage goes back as
// "quota.report". An entry whose quota fails is logged and left out; an
// entry of the wrong shape fails the command (the limits written before it
// stay).
void quotaRequest(QvcpRequest&, json& data)
{
    std::vector<json> entries;
    if (data.is_array()) {
        entries.assign(data.begin(), data.end());
    } else {
        Log::log(Log::WARNING, 0, nullptr, 0, "quota.request without array payload");
        if (data.is_object())
            for (const auto& item : data.items())
                entries.push_back(item.value());
        else if (!data.is_null())
            entries.push_back(data);
    }
    json report = json::array();
    for (const auto& entry : entries) {
        const std::string group = entry.at("group").get<std::string>();
        const std::string path = entry.at("path").get<std::string>();
        const uint64_t wanted = static_cast<uint64_t>(wantedKb(entry));
        try {
            Quota q(Quota::Group, group, path);
            q.get();
            const uint64_t current = std::min<uint64_t>(q.getKbHard(), static_cast<uint64_t>(INT64_MAX));
            const json item{{"group", group}, {"kb_used", q.getKbUsed()}, {"n_used", q.getInoUsed()}};
            if (current != wanted) {
                q.setKbHard(wanted);
                q.set();
            }
            report.push_back(item);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Quota operation for %.64s at %.255s failed: %s", group.c_str(),
                path.c_str(), e.what());
        }
    }
    if (report.empty())
        return;
    QvcpPacket packet("quota.report", report, 1);
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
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
    router.addCmd("quota.request", true, quotaRequest);
    router.addCmd("QV.webspace.exec", true, webspaceExec);
}
