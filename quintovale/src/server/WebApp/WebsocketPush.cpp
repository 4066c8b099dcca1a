#include "server/WebApp/WebsocketPush.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketPacket.h"

#include <nlohmann/json.hpp>

namespace {

const char* const kStorageKey = "websocket.push";

struct PushStorageEntry : public RSStorage {
    explicit PushStorageEntry(std::shared_ptr<WebsocketPush> t) : target(std::move(t)) {}
    std::shared_ptr<WebsocketPush> target;
};

} // namespace

WebsocketPush::WebsocketPush(WebsocketConnection& connection) : _connection(&connection) {}

std::shared_ptr<WebsocketPush> WebsocketPush::of(WebsocketConnection& connection)
{
    HttpRequest& request = connection.getRequest();
    std::lock_guard<std::mutex> lock(request.storageMtx);
    auto it = request.storage.find(kStorageKey);
    if (it != request.storage.end())
        return static_cast<PushStorageEntry&>(*it->second).target;
    auto target = std::make_shared<WebsocketPush>(connection);
    request.storage[kStorageKey] = std::make_shared<PushStorageEntry>(target);
    return target;
}

bool WebsocketPush::with(const std::function<void(WebsocketConnection&, HttpRequest&)>& fn)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_connection)
        return false;
    fn(*_connection, _connection->getRequest());
    return true;
}

bool WebsocketPush::send(const nlohmann::json& message)
{
    return with([&message](WebsocketConnection& c, HttpRequest&) { write(c, message); });
}

void WebsocketPush::close()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _connection = nullptr;
}

void WebsocketPush::revoke()
{
    _revoked = true;
    with([](WebsocketConnection& c, HttpRequest&) { c.sendCloseFrame(WebsocketPacket::CLOSE_POLICY_VIOLATION); });
}

nlohmann::json WebsocketPush::frame(const char* cmd, const nlohmann::json& data)
{
    return nlohmann::json{{"cmd", cmd}, {"data", data}};
}

void WebsocketPush::write(WebsocketConnection& connection, const nlohmann::json& message)
{
    WebsocketPacket packet(WebsocketPacket::TEXT);
    packet.setDataJson(message);
    connection.send(packet);
}
