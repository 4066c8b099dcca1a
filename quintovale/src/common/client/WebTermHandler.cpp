#include "common/client/WebTermHandler.h"

#include "common/client/WebTerminalTransferClient.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The configuration item "terminal": who may have a shell here.
bool terminalAllowed(const std::string& user)
{
    const std::string setting = (*cfg)["terminal"];
    if (user == "root")
        return setting == "root" || setting == "all";
    return setting == "users" || setting == "all";
}

} // namespace

void WebTermHandler::addRoutes(QvcpRouter& router, EventLoop& loop)
{
    EventLoop* l = &loop;
    router.addCmd("webterm.start", false, [l](QvcpRequest& r, json& data) { start(*l, r, data); });
    router.addCmd("webterm.resize", false, &WebTermHandler::resize);
}

void WebTermHandler::start(EventLoop&, QvcpRequest& request, json& data)
{
    const bool readOnly = data.contains("readOnly") ? data["readOnly"].get<bool>() : true;
    const std::string user = data.contains("user") ? data["user"].get<std::string>() : "";
    const std::string group = data.contains("group") ? data["group"].get<std::string>() : "";
    if (!(data.contains("action") || (data.contains("command") && data.contains("arg"))) || !data.contains("random") ||
        !data.contains("remoteIp"))
        throw Qvcp::exception(Qvcp::BadRequest, "Missing one of action / command+arg, random, remoteIp within request");
    if (!data.contains("action") || !data["action"].is_string() || data["action"].get<std::string>() != "shell")
        throw Qvcp::exception(Qvcp::ServiceUnavailable, "Command not supported");
    if (!terminalAllowed(user))
        throw Qvcp::exception(Qvcp::BadRequest, "Terminal not allowed by server configuration");
    const uint32_t random = data["random"].get<uint32_t>();
    const std::string remoteIp = data["remoteIp"].get<std::string>();
    try {
        TransferClient::create<WebTerminalTransferClient>(request.getCmd(), request.getTaskId(), random, readOnly, user,
            group, remoteIp, std::string("shell"), std::string());
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Web terminal could not be started: %s", e.what());
        throw Qvcp::exception(Qvcp::ServiceUnavailable, "Failed to connect to server.");
    }
}

void WebTermHandler::resize(QvcpRequest& request, json& data)
{
    const uint32_t random = data.at("random").get<uint32_t>();
    WebTerminalTransferClient* terminal = nullptr;
    TransferClient::find(request.getTaskId(), random,
        [&](TransferClient& c) { terminal = dynamic_cast<WebTerminalTransferClient*>(&c); });
    if (!terminal) {
        Log::log(Log::ERR, 0, nullptr, 0, "Can't find terminal connection for resize event!");
        return;
    }
    // Loop thread: the client found cannot be destroyed meanwhile.
    terminal->resize(data.at("cols").get<uint16_t>(), data.at("lines").get<uint16_t>());
}
