#include "agent/handlers/WebTermHandler.h"

#include "agent/transfer/WebTerminalTransferClient.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

using nlohmann::json;

namespace {

// A login or group name as useradd makes them: what reaches the name
// service and the terminal program's environment is never a path, an
// option or a line of its own.
bool plausibleName(const std::string& name)
{
    if (name.empty() || name.size() > WebTermHandler::kMaxNameLength || name[0] == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// The browser's address as the panel saw it: an IPv4 or IPv6 address (with
// a zone), or, for a panel behind a local socket, that socket's path (empty
// for an abstract one). It only labels the session, but it reaches PAM and
// the shell's environment.
bool plausibleRemote(const std::string& address)
{
    if (address.size() > WebTermHandler::kMaxRemoteLength)
        return false;
    return std::all_of(address.begin(), address.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '%' || c == '_' ||
               c == '-' || c == '/';
    });
}

// The configuration item "terminal": who may have a shell here. Root is
// any account of user id 0, whatever its name.
bool terminalAllowed(bool root)
{
    const std::string setting = (*cfg)["terminal"];
    if (root)
        return setting == "root" || setting == "all";
    return setting == "users" || setting == "all";
}

// A window side: any JSON number or boolean, held to what a screen can
// show (0, as for the kernel, is no size known). Programs on the terminal
// size their screen buffers by the window: a side of 65535 makes an editor
// ask for gigabytes.
unsigned short windowSide(const json& value, unsigned short max)
{
    const double d = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<double>();
    if (!(d >= 1))
        return 0;
    if (d >= max)
        return max;
    return static_cast<unsigned short>(d);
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

    // The account is looked up before the configuration is asked: an alias
    // of root (another name with user id 0) is root to the item "terminal".
    bool known = false, root = user == "root";
    if (plausibleName(user)) {
        try {
            root = std::get<0>(Util::getpwnam(user)) == 0;
            known = true;
        } catch (const std::exception&) {
        }
    }
    if (!terminalAllowed(root))
        throw Qvcp::exception(Qvcp::BadRequest, "Terminal not allowed by server configuration");
    // Nobody's shell is no shell: the terminal program would be started
    // only to refuse.
    if (user.empty())
        throw Qvcp::exception(Qvcp::BadRequest, "Missing user within request");
    if (!known)
        throw Qvcp::exception(Qvcp::BadRequest, "Unknown user");
    if (!group.empty() && !plausibleName(group))
        throw Qvcp::exception(Qvcp::BadRequest, "Invalid group");

    const uint32_t random = data["random"].get<uint32_t>();
    const std::string remoteIp = data["remoteIp"].get<std::string>();
    if (!plausibleRemote(remoteIp))
        throw Qvcp::exception(Qvcp::BadRequest, "Invalid remoteIp");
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
    terminal->resize(windowSide(data.at("cols"), kMaxCols), windowSide(data.at("lines"), kMaxRows));
}
