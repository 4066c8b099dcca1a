#include "server/Agents/QvWebsocket.h"

#include "server/Agents/WebTermCommands.h"

#include "common/GenericSessionCleanup.h"
#include "common/Util.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"
#include "server/WebApp/WebsocketPush.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>

namespace QvWebsocket {

namespace {

const char* const kCounters[] = {"cpu_user", "cpu_system", "cpu_nice", "cpu_idle", "cpu_wait", "cpu_irq",
    "cpu_sirq", "cpu_steal", "cpu_guest"};
const char* const kStatsKey = "live.stats";
const char* const kProcsKey = "live.proclist";

// The bus carries the reporting server's host id beside the agent's push,
// so that a push is delivered by who sent it, not by what it claims.
nlohmann::json envelope(const std::string& hostId, nlohmann::json push)
{
    return nlohmann::json{{"hostId", hostId}, {"push", std::move(push)}};
}

std::string tr(const HttpRequest& request, const char* text)
{
    const auto* session = dynamic_cast<const AuthSession*>(request.getSession());
    return I18n::gettext(session ? session->getLanguage() : std::string("en"), text);
}

std::string inputRequired(const HttpRequest& request, const char* name)
{
    std::string text = tr(request, "Input '%s' required");
    size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, name);
    return text;
}

// The text member of the message's data, or empty: a member of another type
// is input missing like an absent one (and so answered, not logged as an
// uncaught failure the browser could repeat at will).
std::string dataText(WebsocketRequest& request, const char* key)
{
    nlohmann::json message = request.getDataJson();
    auto data = message.find("data");
    if (data == message.end() || !data->is_object() || !data->contains(key) || !(*data)[key].is_string())
        return "";
    return (*data)[key].get<std::string>();
}

std::string cmdOf(WebsocketRequest& request)
{
    nlohmann::json message = request.getDataJson();
    return message.value("cmd", "");
}

// What a subscription keeps; destroying it stops the agent's stream and the
// deliveries. Never throws: it runs from a destructor.
void endSubscription(const std::weak_ptr<Objects::Server>& weak, const char* disableCmd, uint32_t taskId,
    MessageBusTypes topic, const UUID& subscriber, QvMessageBus::Handle handle)
{
    try {
        if (auto server = weak.lock()) {
            QvcpPacket packet(disableCmd);
            packet.setTaskId(taskId);
            Objects::AgentOutbox::send(*server, packet);
        }
    } catch (const std::exception& e) {
        if (topic == MessageBusTypes::LiveStats)
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to disable live stats (STATS.live.disable): %s", e.what());
        else
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to disable live process list (proclist.live.disable): %s",
                e.what());
    }
    try {
        msgBus.disconnect(topic, subscriber, handle);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to end live subscription: %s", e.what());
    }
}

void storeSubscription(HttpRequest& upgrade, const char* key, std::shared_ptr<RSStorage> entry)
{
    std::lock_guard<std::mutex> lock(upgrade.storageMtx);
    if (upgrade.storage.count(key))
        throw std::runtime_error("element already exists");
    upgrade.storage[key] = std::move(entry);
}

} // namespace

void addRoutes(WebsocketRouter& websocketRouter, QvcpRouter& qvcpRouter)
{
    Live::addRoutes(websocketRouter, qvcpRouter);
    WebTermCommands::addRoutes(websocketRouter);
}

void Live::addRoutes(WebsocketRouter& ws, QvcpRouter& qvcp)
{
    ws.addCmd("/live/stats/enable", false, &Live::statsEnable);
    ws.addCmd("/live/stats/disable", false, &Live::statsDisable);
    qvcp.addCmd("STATS.live", false, [](QvcpRequest& r, nlohmann::json& data) { statsQvcp2Ws(r, data); });
    ws.addCmd("/live/proclist/enable", false, &Live::procsEnable);
    ws.addCmd("/live/proclist/disable", false, &Live::procsDisable);
    qvcp.addCmd("proclist.live", false, [](QvcpRequest& r, nlohmann::json& data) { procsQvcp2Ws(r, data); });
}

void Live::statsEnable(WebsocketRequest& request)
{
    WebsocketConnection& connection = *request.getConnection();
    HttpRequest& upgrade = connection.getRequest();
    AuthSession* session = AuthSession::checkPerm(upgrade, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    const uint32_t taskId = common::Util::getRandom();
    const std::string hostId = dataText(request, "server");
    if (hostId.empty())
        throw WebsocketException(cmdOf(request), inputRequired(upgrade, "server"));

    DB::Connection conn = DbPool::getConnection();
    Objects::Server::Ptr server = Objects::Server::get(conn, hostId, session->getLanguage());
    if (!session->hasObjectPermission(conn, Rights::SERVER_USE, Permissions::OBJ_SERVER,
            static_cast<uint32_t>(server->getId()))) {
        Log::log(Log::INFO, 0, nullptr, 0,
            "Not permitted to request live server statistics (" + hostId.substr(0, 128) + ")");
        throw WebsocketException("/live/stats/enable", tr(upgrade, "Object not found or not authorised for it"));
    }
    if (!server->isConnected())
        throw WebsocketException("/live/stats/enable", tr(upgrade, "Server not connected"));
    if (upgrade.hasStorage(kStatsKey))
        return;

    const UUID subscriber = *upgrade.getId();
    auto target = WebsocketPush::of(connection);
    const std::string streaming = server->getHostId();
    const QvMessageBus::Handle handle = msgBus.connect(MessageBusTypes::LiveStats, subscriber,
        [target, streaming](nlohmann::json message, QvMessageBus::status&) {
            if (message.value("hostId", "") != streaming)
                return;
            target->send(WebsocketPush::frame("/live/stats", message["push"]));
        });
    std::weak_ptr<Objects::Server> weak = server;
    try {
        storeSubscription(upgrade, kStatsKey, std::make_shared<GenericSessionCleanup>([weak, taskId, subscriber, handle] {
            endSubscription(weak, "STATS.live.disable", taskId, MessageBusTypes::LiveStats, subscriber, handle);
        }));
    } catch (...) {
        msgBus.disconnect(MessageBusTypes::LiveStats, subscriber, handle);
        throw;
    }
    QvcpPacket enable("STATS.live.enable", nlohmann::json{{"server", hostId}});
    enable.setTaskId(taskId);
    Objects::AgentOutbox::send(*server, enable);
}

void Live::statsDisable(WebsocketRequest& request)
{
    request.getConnection()->getRequest().removeStorage(kStatsKey);
}

void Live::procsEnable(WebsocketRequest& request)
{
    WebsocketConnection& connection = *request.getConnection();
    HttpRequest& upgrade = connection.getRequest();
    AuthSession* session = AuthSession::checkPerm(upgrade, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    const uint32_t taskId = common::Util::getRandom();
    const std::string cmd = cmdOf(request);
    const std::string account = dataText(request, "account");
    if (account.empty())
        throw WebsocketException(cmd, inputRequired(upgrade, "account"));
    try {
        DB::Connection conn = DbPool::getConnection();
        Objects::Account contract(conn, *session, account, "");
        Objects::Server::Ptr server = Objects::Server::get(conn, contract.getServerId(), session->getLanguage());
        std::string login;
        {
            auto st = conn.prepare("SELECT AC_LOGIN FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND AC_TYPE=0");
            uint64_t id = contract.getId();
            st->bindUInt64(&id);
            st->execute();
            if (DB::Row* row = st->fetchRow())
                if (const char* l = row->string("AC_LOGIN"))
                    login = l;
        }
        if (upgrade.hasStorage(kProcsKey))
            return;
        const UUID subscriber = *upgrade.getId();
        auto target = WebsocketPush::of(connection);
        const std::string streaming = server->getHostId();
        const QvMessageBus::Handle handle = msgBus.connect(MessageBusTypes::LiveProcs, subscriber,
            [target, streaming, account](nlohmann::json message, QvMessageBus::status&) {
                if (message.value("hostId", "") != streaming)
                    return;
                const nlohmann::json& push = message["push"];
                auto a = push.find("account");
                if (a == push.end() || !a->is_string() || a->get<std::string>() != account)
                    return;
                target->send(WebsocketPush::frame("/live/procs", push));
            });
        std::weak_ptr<Objects::Server> weak = server;
        try {
            storeSubscription(upgrade, kProcsKey,
                std::make_shared<GenericSessionCleanup>([weak, taskId, subscriber, handle] {
                    endSubscription(weak, "proclist.live.disable", taskId, MessageBusTypes::LiveProcs, subscriber,
                        handle);
                }));
        } catch (...) {
            msgBus.disconnect(MessageBusTypes::LiveProcs, subscriber, handle);
            throw;
        }
        QvcpPacket enable("proclist.live.enable", nlohmann::json{{"account", account}, {"username", login}});
        enable.setTaskId(taskId);
        Objects::AgentOutbox::send(*server, enable);
    } catch (const basic_Object::NotFoundException&) {
        throw WebsocketException(cmd, tr(upgrade, "Object not found or not authorised for it"));
    } catch (const WebsocketException&) {
        throw;
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while handling /live/proclist/enable Websocket: %s", e.what());
        throw WebsocketException(cmd, tr(upgrade, "Internal error occurred, please try again later"));
    }
}

void Live::procsDisable(WebsocketRequest& request)
{
    request.getConnection()->getRequest().removeStorage(kProcsKey);
}

void Live::toShares(nlohmann::json& stats)
{
    uint64_t sum = 0;
    for (const char* c : kCounters) {
        // Ticks: a negative or fractional count is a broken push, not one to
        // wrap into a huge number.
        if (!stats.at(c).is_number_unsigned())
            throw std::invalid_argument(std::string("'") + c + "' is not an unsigned integer");
        sum += stats[c].get<uint64_t>();
    }
    for (const char* c : kCounters) {
        // No tick counted at all (an idle or paused machine between two
        // readings): every share is 0 rather than 0/0.
        double q = sum == 0 ? 0.0 : static_cast<double>(stats[c].get<uint64_t>()) / static_cast<double>(sum) * 100.0;
        double r = q >= 0 ? std::trunc(q * 100 + 0.5) : std::trunc(q * 100 - 0.5);
        stats[c] = r / 100;
    }
}

void Live::statsQvcp2Ws(QvcpRequest& request, nlohmann::json& data)
{
    toShares(data.at("stats"));
    msgBus.send(MessageBusTypes::LiveStats, UUID(), envelope(Objects::Server::get(request)->getHostId(), data));
}

void Live::procsQvcp2Ws(QvcpRequest& request, nlohmann::json& data)
{
    msgBus.send(MessageBusTypes::LiveProcs, UUID(), envelope(Objects::Server::get(request)->getHostId(), data));
}

} // namespace QvWebsocket
