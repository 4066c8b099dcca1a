#include "server/WebApp/WebsocketHandler.h"

#include "common/GenericSessionCleanup.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Web/Screenshot.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Servers/Server.h"
#include "server/Session/AuthSession.h"
#include "server/Session/RightsCache.h"
#include "server/Session/WebSession.h"
#include "server/Session/WebsocketHelper.h"
#include "server/WebApp/WebsocketPush.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketPacket.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace App {

namespace {

// The right (module 2) to see a hosting contract.
constexpr Permissions::Permission kSeeContract = 3;

WebSession* sessionOf(HttpRequest& request)
{
    if (::Session* held = request.getSession())
        return dynamic_cast<WebSession*>(held);
    auto made = std::make_unique<WebSession>(request);
    WebSession* session = made.get();
    request.setSession(made.release());
    return session;
}

// Subscribes, then keeps the removal with the session's storage of this
// connection: destroying the entry (the connection's close, the session's
// end) ends the subscription. A name already taken leaves no subscription
// behind.
void subscribe(WebSession& session, const UUID& connectionId, const char* name, MessageBusTypes topic,
    const UUID& subscriber, QvMessageBus::Callback callback)
{
    const QvMessageBus::Handle handle = msgBus.connect(topic, subscriber, std::move(callback));
    try {
        session.addStorage<GenericSessionCleanup>(connectionId, name,
            [topic, subscriber, handle] { msgBus.disconnect(topic, subscriber, handle); });
    } catch (...) {
        msgBus.disconnect(topic, subscriber, handle);
        throw;
    }
}

// The frame of one message as a packet. A broadcast hands every WebSocket
// the same message on the same worker, so the frame is built and
// serialised once per message rather than once per browser; equal
// messages give equal frames, so a message that merely sits where the last
// one sat is never mistaken for it.
const WebsocketPacket& framePacket(const char* cmd, const nlohmann::json& message)
{
    struct Last {
        const char* cmd = nullptr;
        nlohmann::json message;
        WebsocketPacket packet{WebsocketPacket::TEXT};
    };
    thread_local Last last;
    if (last.cmd != cmd || last.message != message) {
        // Serialised first: a message that cannot be leaves the last one.
        WebsocketPacket packet(WebsocketPacket::TEXT);
        packet.setDataJson(WebsocketPush::frame(cmd, message));
        last.packet = std::move(packet);
        last.message = message;
        last.cmd = cmd;
    }
    return last.packet;
}

// What the pushes of one connection know of its session between reads of
// its row; shared by the connection's subscriptions and used only inside
// its target's `with`, whose lock orders them.
//
// A session that ends in this process (a logout, the purge of expired ones)
// takes its subscriptions with it (its storage goes). What is left is the
// session that merely runs out while its browser only listens: a push reads
// the row again once the time the session had left when last read is over
// (its browser's requests may have moved it on), so that a live session
// costs one read per timeout, not one per push.
struct SessionWatch {
    time_t validUntil = 0;
    bool ended = false;
};

bool sessionLasts(const WebSession& session, SessionWatch& watch, DB::Connection& conn)
{
    if (watch.ended)
        return false;
    const time_t now = time(nullptr);
    if (now < watch.validUntil)
        return true;
    const unsigned left = session.secondsLeftNow(conn);
    if (left == 0) {
        // For good: a row that says so now never says otherwise for this
        // session (a new login takes a new random).
        watch.ended = true;
        return false;
    }
    watch.validUntil = now + static_cast<time_t>(left);
    return true;
}

// Whether the session's user may see servers and this server, decided as
// its next request would decide it (the kept rights of its user), not by
// what it held when it connected. Every browser of a user asks the same
// rights of one message: the kept answers spare a rights query per
// WebSocket. The pooled connection has no transaction of its own here.
bool maySeeServer(WebSession& session, DB::Connection& conn, const std::string& hostId)
{
    if (!session.holdsNow(conn, Rights::SERVER_SERVERS))
        return false;
    Objects::Server::Ptr server = Objects::Server::get(conn, hostId, session.getLanguage());
    return RightsCache::objectPermission(
        session, conn, {Rights::SERVER_USE, Permissions::OBJ_SERVER, static_cast<uint32_t>(server->getId())});
}

// Topics 3 and 20: pushed only while the session lasts and its user may see
// servers and this server.
QvMessageBus::Callback serverFilter(std::shared_ptr<WebsocketPush> target, std::shared_ptr<SessionWatch> watch,
    const char* cmd)
{
    return [target, watch, cmd](const nlohmann::json& message, QvMessageBus::status&) {
        if (!message.is_object() || !message.contains("hostId"))
            return;
        target->with([&](WebsocketConnection& connection, HttpRequest& request) {
            auto* session = dynamic_cast<WebSession*>(request.getSession());
            if (!session || watch->ended)
                return;
            const std::string hostId = message.at("hostId").get<std::string>();
            DB::Connection conn = DbPool::getConnection();
            if (!sessionLasts(*session, *watch, conn) || !maySeeServer(*session, conn, hostId))
                return;
            connection.send(framePacket(cmd, message));
        });
    };
}

// Topic 24: root's notice, as text. That of the panel's own host is for
// every session that lasts; a managed server's only for those whose user
// may see that server.
QvMessageBus::Callback noticeFilter(std::shared_ptr<WebsocketPush> target, std::shared_ptr<SessionWatch> watch)
{
    return [target, watch](const nlohmann::json& message, QvMessageBus::status&) {
        if (!message.is_object() || !message.contains("hostId") || !message.contains("msg"))
            return;
        target->with([&](WebsocketConnection& connection, HttpRequest& request) {
            auto* session = dynamic_cast<WebSession*>(request.getSession());
            if (!session || watch->ended)
                return;
            const std::string hostId = message.at("hostId").get<std::string>();
            DB::Connection conn = DbPool::getConnection();
            if (!sessionLasts(*session, *watch, conn))
                return;
            if (hostId != "localhost" && !maySeeServer(*session, conn, hostId))
                return;
            connection.send(framePacket("/app/notify", message));
        });
    };
}

} // namespace

void WebsocketHandler::addRoutes(WebsocketRouter&)
{
    WebsocketHelper::addUpgradeCb(&WebsocketHandler::onConnect);
    msgBus.connect(MessageBusTypes::ScreenshotFetched, UUIDv4(),
        [](nlohmann::json message, QvMessageBus::status& status) { screenshotFetched(message, status); });
    msgBus.connect(MessageBusTypes::ScreenshotFailed, UUIDv4(),
        [](nlohmann::json message, QvMessageBus::status& status) { screenshotFailed(message, status); });
    msgBus.connect(MessageBusTypes::AgentWorkBooked, UUIDv4(),
        [](const nlohmann::json& message, QvMessageBus::status& status) { workBooked(message, status); });
}

bool WebsocketHandler::commandMayRun(WebsocketConnection& connection)
{
    auto target = WebsocketPush::of(connection);
    if (target->revoked())
        return false;
    auto* session = dynamic_cast<WebSession*>(connection.getRequest().getSession());
    if (!session)
        return true;
    bool holds = false;
    {
        DB::Connection conn = DbPool::getConnection();
        holds = session->stillHolds(conn);
    }
    if (!holds)
        target->revoke();
    return holds;
}

void WebsocketHandler::onConnect(WebsocketConnection& connection, HttpRequest& request)
{
    WebSession* session = sessionOf(request);
    if (!session)
        throw std::runtime_error("WebSocket without a web session");
    const UUID uuid = session->getUuid();
    const UUID connectionId = *request.getId();
    auto target = WebsocketPush::of(connection);
    // Kept with the session's storage of this connection: the session's end
    // in this process (its storage goes) ends the connection. At the
    // connection's own close the target is closed already and this does
    // nothing.
    session->addStorage<GenericSessionCleanup>(connectionId, "sessionEnd", [target] { target->revoke(); });
    if (session->getUserType() == UserInfo::USER_ONBOARDING) {
        subscribe(*session, connectionId, "onboardingConfirmed", MessageBusTypes::OnboardingConfirmed, uuid,
            [target](nlohmann::json, QvMessageBus::status&) {
                target->send(WebsocketPush::frame("/onboarding/confirm", nullptr));
            });
        return;
    }
    auto watch = std::make_shared<SessionWatch>();
    watch->validUntil = time(nullptr) + static_cast<time_t>(session->secondsLeft());
    subscribe(*session, connectionId, "cliNotice", MessageBusTypes::CliNotice, connectionId, noticeFilter(target, watch));
    if (session->hasPermission(Rights::SERVER_SERVERS)) {
        subscribe(*session, connectionId, "serviceChanges", MessageBusTypes::ServiceStatusChanged, connectionId,
            serverFilter(target, watch, "/service/status/change"));
        subscribe(*session, connectionId, "ServerConnection", MessageBusTypes::ServerConnectionChanged, connectionId,
            serverFilter(target, watch, "/server/status/change"));
    }
    subscribe(*session, connectionId, "Data2Websocket", MessageBusTypes::WebSessionPush, uuid,
        [target](const nlohmann::json& message, QvMessageBus::status&) {
            target->send(message);
            // The user's rights were written: a connection whose session
            // lost one goes (after the push, which tells the page), with
            // the terminals and streams its old rights opened.
            if (message.is_object() && message.value("cmd", "") == "/app/perm") {
                bool holds = true;
                target->with([&holds](WebsocketConnection&, HttpRequest& upgrade) {
                    if (auto* held = dynamic_cast<WebSession*>(upgrade.getSession())) {
                        DB::Connection conn = DbPool::getConnection();
                        holds = held->stillHolds(conn);
                    }
                });
                if (!holds)
                    target->revoke();
            }
        });
}

namespace {

// Sends the screenshot's push to every session that may see its contract,
// when the stored screenshot is in the state the push announces.
void relayScreenshot(const nlohmann::json& message, uint32_t status)
{
    DB::Connection conn = DbPool::getConnection();
    // The contract comes from the stored screenshot, not from the name in
    // the message: a name can be shared by a contract on its way out and a
    // new one of another customer.
    const Objects::Screenshot::Shown shown = Objects::Screenshot::shownBy(conn, message.at("id").get<uint64_t>());
    if (shown.contract == 0 || shown.status != status)
        return;
    // One query for every session that may see the contract; each is then
    // addressed on its own, so no other browser learns the contract's name.
    const std::list<UUID> sessions =
        Objects::Account::getSessions(conn, shown.contract, Permissions::MOD_HOSTING, kSeeContract);
    if (sessions.empty())
        return;
    const nlohmann::json push = status == Objects::Screenshot::kFetched
        ? WebsocketPush::frame("/app/screenshot/fetched", {{"account", shown.account}, {"filename", shown.file}})
        : WebsocketPush::frame("/app/screenshot/failed", {{"account", shown.account}, {"reason", shown.reason}});
    for (const UUID& session : sessions)
        msgBus.send(MessageBusTypes::WebSessionPush, session, push);
}

} // namespace

void WebsocketHandler::workBooked(const nlohmann::json& message, QvMessageBus::status&)
{
    const auto it = message.find("contract");
    if (it == message.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() <= 0))
        return;
    uint64_t contract = it->get<uint64_t>();
    DB::Connection conn = DbPool::getConnection();
    std::string name;
    {
        auto s = conn.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_ID=:1");
        s->bindUInt64(&contract);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("HC_NAME"))
            return;
        name = row->string("HC_NAME");
    }
    // Addressed to each session on its own, as a screenshot is: a page
    // learns of work on a contract only where its user may see the
    // contract, or may act for the contract's users as their provider
    // (which is how a provider's page shows it), and no other page learns
    // that anything was done.
    std::list<UUID> sessions = Objects::Account::getSessions(conn, contract, Permissions::MOD_HOSTING, kSeeContract);
    const Permissions::Pair actFor = Rights::PANEL_CUSTOMERS;
    for (const auto& provider : Objects::Account::providerSessions(conn, contract)) {
        std::list<UserInfo::PermissionPair> rights;
        AuthSession::effectivePermissions(conn, provider.customer, provider.user, rights);
        if (std::find(rights.begin(), rights.end(), UserInfo::PermissionPair{actFor.module(), actFor.permission()}) ==
            rights.end())
            continue;
        if (std::find(sessions.begin(), sessions.end(), provider.session) == sessions.end())
            sessions.push_back(provider.session);
    }
    if (sessions.empty())
        return;
    const nlohmann::json push = WebsocketPush::frame("/app/work/done", {{"account", name}});
    for (const UUID& session : sessions)
        msgBus.send(MessageBusTypes::WebSessionPush, session, push);
}

void WebsocketHandler::screenshotFetched(const nlohmann::json& message, QvMessageBus::status&)
{
    relayScreenshot(message, Objects::Screenshot::kFetched);
}

void WebsocketHandler::screenshotFailed(const nlohmann::json& message, QvMessageBus::status&)
{
    relayScreenshot(message, Objects::Screenshot::kFailed);
}

} // namespace App
