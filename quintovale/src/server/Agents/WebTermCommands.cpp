#include "server/Agents/WebTermCommands.h"

#include "server/Agents/TerminalStorage.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <limits>

const char* const WebTermCommands::namePattern =
    R"((?is)^(?:server-[\w\d\._-]{1,128}|webspace-(?=.{1,64}$)[0-9]*[a-z_-][a-z0-9_-]*)$)";

namespace {

std::string tr(const AuthSession& session, const char* text)
{
    return I18n::gettext(session.getLanguage(), text);
}

std::string cmdOf(WebsocketRequest& request)
{
    nlohmann::json message = request.getDataJson();
    return message.value("cmd", "");
}

// The terminal a command names. A browser that names one it does not have
// (closed, never opened, another WebSocket's) gets an answer, logged as its
// fault rather than as the server's.
TerminalRelay* terminalOf(WebsocketRequest& request)
{
    auto terminals = TerminalStorage::find(request.getConnection()->getRequest());
    try {
        if (terminals)
            return terminals->getConnection(request["name"], request["id"]);
    } catch (const std::out_of_range&) {
    }
    throw WebsocketException(cmdOf(request), "Terminal not found");
}

// Runs a loop-thread command; a malformed message is answered as the
// browser's fault.
template <class F>
void browserCommand(WebsocketRequest& request, F&& body)
{
    try {
        body();
    } catch (const WebsocketException&) {
        throw;
    } catch (const std::exception& e) {
        throw WebsocketException(cmdOf(request), e.what());
    }
}

void startChecked(WebsocketRequest& request, const std::string& routeName)
{
    WebsocketConnection& connection = *request.getConnection();
    HttpRequest& upgrade = connection.getRequest();
    AuthSession* session = AuthSession::check(upgrade);
    if (!session)
        throw std::runtime_error("No web session");
    nlohmann::json message = request.getDataJson();
    const nlohmann::json data = message.value("data", nlohmann::json::object());
    if (!data.is_object())
        throw std::runtime_error("Input 'context' required");
    const std::string context = data.value("context", "");
    const std::string name = data.value("name", "");

    DB::Connection conn = DbPool::getConnection();
    Objects::Server::Ptr server;
    std::string user;
    if (context == "server") {
        if (!session->hasPermission(Rights::SERVER_TERMINAL))
            throw Http::exception(Http::UNAUTHORIZED, tr(*session, "Not authorised for this operation"));
        server = Objects::Server::get(conn, name, session->getLanguage());
        if (!session->hasObjectPermission(conn, Rights::SERVER_USE, Permissions::OBJ_SERVER,
                static_cast<uint32_t>(server->getId()))) {
            Log::log(Log::INFO, 0, nullptr, 0, "Not permitted for web terminal to server (" + name.substr(0, 128) + ")");
            throw Http::exception(Http::NOT_FOUND, tr(*session, "Object not found or not authorised for it"));
        }
        user = "root";
    } else if (context == "webspace") {
        // A shell in a web space runs commands there: the same rights as
        // running a command in it through the API.
        if (!session->hasCRUD(UserInfo::CRUD_CREATE) || !session->hasPermission(Rights::HOSTING_FTP))
            throw Http::exception(Http::UNAUTHORIZED, tr(*session, "Not authorised for this operation"));
        Objects::Account account(conn, *session, name, "");
        if (!session->hasObjectPermission(conn, Rights::HOSTING_FTP, Permissions::OBJ_HOSTINGCONTRACT,
                static_cast<uint32_t>(account.getId())) ||
            !account.hasShellAccess()) {
            Log::log(Log::INFO, 0, nullptr, 0, "Not permitted for web terminal to account '" + name.substr(0, 64) + "'");
            throw Http::exception(Http::NOT_FOUND, tr(*session, "Object not found or not authorised for it"));
        }
        server = account.getWebServer(conn);
        user = account.getSystemUserLogin();
        if (user.empty() || user == "root" || user == "www-data" || user == "httpd") {
            Log::log(Log::INFO, 0, nullptr, 0, "Invalid user name");
            throw Http::exception(Http::NOT_FOUND, tr(*session, "Invalid user name"));
        }
    } else {
        Log::log(Log::INFO, 0, nullptr, 0, "Web terminal: unknown context: " + context.substr(0, 64));
        throw Http::exception(Http::BAD_REQUEST, "Unknown context.");
    }
    if (!server || !server->isConnected())
        throw Http::exception(Http::SERVICE_UNAVAILABLE, tr(*session, "Server not connected"));

    auto terminals = TerminalStorage::of(connection);
    // From its registration on, the task may time out on the loop thread:
    // only its numbers are read, at once.
    QvcpTerminalStorage& task = QvcpTask::newTask<QvcpTerminalStorage>(upgrade, terminals, routeName, server);
    const uint32_t taskId = task.getId();
    const uint32_t random = task.getRandom();
    QvcpPacket packet("webterm.start",
        nlohmann::json{{"readOnly", false}, {"action", "shell"}, {"random", random},
            {"remoteIp", upgrade.getPeerAddr()}, {"user", user}});
    packet.setTaskId(taskId);
    Objects::AgentOutbox::send(*server, packet);
}

uint16_t dimension(const nlohmann::json& data, const char* key)
{
    const nlohmann::json& v = data.at(key);
    if (!v.is_number())
        throw std::invalid_argument(std::string("'") + key + "' is not a number");
    double d = v.get<double>();
    if (d < 0 || d > std::numeric_limits<uint16_t>::max())
        throw std::out_of_range(std::string("'") + key + "' out of range");
    return static_cast<uint16_t>(d);
}

} // namespace

void WebTermCommands::addRoutes(WebsocketRouter& router)
{
    const std::string term = std::string("/term/{name:") + namePattern + "}";
    const std::string id = "/{id:^\\d{1,12}$}";
    router.addCmd(term + "/new", true, &WebTermCommands::start);
    router.addCmd(term + id + "/input", false, &WebTermCommands::input);
    router.addCmd(term + id + "/close", false, &WebTermCommands::close);
    router.addCmd(term + id + "/resize", false, &WebTermCommands::resize);
}

void WebTermCommands::start(WebsocketRequest& request)
{
    const std::string name = request["name"];
    try {
        startChecked(request, name);
    } catch (const std::exception& e) {
        throw WebsocketException("/term/" + name + "/new/response", e.what());
    }
}

void WebTermCommands::input(WebsocketRequest& request)
{
    browserCommand(request, [&] { inputChecked(request); });
}

void WebTermCommands::inputChecked(WebsocketRequest& request)
{
    TerminalRelay* terminal = terminalOf(request);
    nlohmann::json message = request.getDataJson();
    auto data = message.find("data");
    if (data == message.end()) {
        Log::log(Log::ERR, 0, nullptr, 0,
            "Malformed websocket payload for terminal received. key 'data' missing -> ignoring packet!");
        return;
    }
    std::vector<unsigned char> bytes;
    if (data->is_string()) {
        const std::string& text = data->get_ref<const std::string&>();
        bytes.assign(text.begin(), text.end());
    } else if (data->is_array()) {
        bytes.reserve(data->size());
        for (const auto& v : *data) {
            // A byte, 0 to 255: a cast would make -1.5 a 255 and 1e300
            // undefined.
            const auto byte = JsonInput::integerWithin(v, 0, 255);
            if (!byte)
                throw std::invalid_argument("terminal input holds something that is not a byte");
            bytes.push_back(static_cast<unsigned char>(*byte));
        }
    } else {
        Log::log(Log::ERR, 0, nullptr, 0,
            "Malformed websocket payload for terminal received. key 'data' not a string or array -> ignoring packet!");
        return;
    }
    if (!bytes.empty())
        terminal->input(bytes.data(), bytes.size());
}

void WebTermCommands::close(WebsocketRequest& request)
{
    terminalOf(request)->close();
}

void WebTermCommands::resize(WebsocketRequest& request)
{
    browserCommand(request, [&] { resizeChecked(request); });
}

void WebTermCommands::resizeChecked(WebsocketRequest& request)
{
    TerminalRelay* terminal = terminalOf(request);
    nlohmann::json message = request.getDataJson();
    const nlohmann::json& data = message.at("data");
    const uint16_t cols = dimension(data, "cols");
    const uint16_t rows = dimension(data, "rows");
    const auto& server = terminal->getServer();
    if (!server || !server->isConnected())
        return;
    QvcpPacket packet("webterm.resize", nlohmann::json{{"random", terminal->getRandom()}, {"cols", cols}, {"lines", rows}});
    packet.setTaskId(terminal->getTaskId());
    Objects::AgentOutbox::send(*server, packet);
}

void WebTermCommands::startStatus(QvcpRequest& request, nlohmann::json& data)
{
    QvcpTask* found = QvcpTask::getTask(request.getTaskId());
    auto* task = dynamic_cast<QvcpTerminalStorage*>(found);
    if (!task)
        throw std::runtime_error("Qvcp-Task " + std::to_string(request.getTaskId()) + " is no terminal start");
    if (data.is_object() && data.contains("success") && data["success"] == false && task->terminals)
        task->terminals->send("/term/" + task->name + "/new/response", data.dump());
    task->complete();
}

void WebTermCommands::websocketDisconnected(HttpRequest& request)
{
    if (auto terminals = TerminalStorage::find(request))
        terminals->disconnect();
}
