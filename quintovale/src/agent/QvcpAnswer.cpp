#include "agent/QvcpAnswer.h"

#include "agent/AgentContext.h"
#include "agent/ClientChild.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <limits>

using nlohmann::json;

namespace client::Qvcp {

namespace {

void toPanel(QvcpPacket& packet)
{
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

void sendMsg2Srv(const std::string& cmd, uint32_t taskId, bool success, uint32_t random, const std::string& detail,
    Http::Status httpStatus, const json& extra)
{
    json data = extra.is_object() ? extra : json::object();
    data["success"] = success;
    if (random != 0)
        data["random"] = random;
    if (!detail.empty())
        data["detail"] = detail;
    data["httpStatus"] = static_cast<int>(httpStatus);
    QvcpPacket packet(cmd, data, 1);
    packet.setTaskId(taskId);
    toPanel(packet);
}

uint32_t requestRandom(QvcpRequest& request)
{
    const json& data = request.getDataJson();
    if (!data.is_object() || !data.contains("random"))
        return 0;
    // A check number that is no 32-bit one (-1.5, 1e300: the library's cast
    // would be undefined) is none, and the panel matches no transfer to it.
    return JsonInput::unsignedWithin(data["random"], std::numeric_limits<uint32_t>::max()).value_or(0);
}

void sendMsg2Srv(QvcpRequest& request, bool success, const std::string& detail, Http::Status httpStatus,
    const json& extra)
{
    sendMsg2Srv(request.getCmd() + ".status", request.getTaskId(), success, requestRandom(request), detail, httpStatus,
        extra);
}

void forward(QvcpRequest& request, const json& data)
{
    QvcpPacket packet(request, data, "");
    toPanel(packet);
}

void forwardPrivilegedOnly(QvcpRequest& request, const json& data)
{
    if (request.getPeerUid() != 0)
        throw std::runtime_error("Request '" + request.getCmd() + "' not allowed for unprivileged users.");
    forward(request, data);
}

void returnAnswer(const std::string& service, QvcpRequest& request, const json& data)
{
    toService(service, QvcpPacket(request, data, ""));
}

void toService(const std::string& service, const QvcpPacket& packet)
{
    ClientChild::sendToService(service, packet);
}

void enrichError(QvcpRequest& request, const std::exception&, json& answer, bool& send)
{
    send = true;
    try {
        const std::string& cmd = request.getCmd();
        std::vector<const char*> keys;
        if (endsWith(cmd, ".configure"))
            keys = {"server"};
        else if (startsWith(cmd, "QV.db."))
            keys = {"server", "name", "login"};
        else if (startsWith(cmd, "QV.mail."))
            keys = {"name", "domain"};
        else if (startsWith(cmd, "policy."))
            keys = {"mail"};
        if (keys.empty())
            return;
        const json& data = request.getDataJson();
        for (const char* key : keys)
            answer[key] = data.contains(key) ? data.at(key) : json();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Exception while QVCP Error handler: %s", e.what());
    }
}

} // namespace client::Qvcp
