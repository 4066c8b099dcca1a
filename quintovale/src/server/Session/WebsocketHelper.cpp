#include "server/Session/WebsocketHelper.h"

#include "server/Agents/WebTermCommands.h"
#include "server/Session/WebSession.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Util/Log.h"

#include <exception>

std::vector<WebsocketHelper::UpgradeCb> WebsocketHelper::_upgradeCbs;

void WebsocketHelper::addUpgradeCb(UpgradeCb cb)
{
    _upgradeCbs.push_back(std::move(cb));
}

void WebsocketHelper::clearUpgradeCbs()
{
    _upgradeCbs.clear();
}

void WebsocketHelper::onUpgrade(WebsocketConnection& connection, HttpRequest& request)
{
    for (const auto& cb : _upgradeCbs)
        if (cb)
            cb(connection, request);
}

void WebsocketHelper::onClose(WebsocketConnection& connection)
{
    try {
        cleanup(connection.getRequest());
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, __FILE__, __LINE__, std::string("Error while websocket session cleanup: ") + e.what());
    }
}

void WebsocketHelper::cleanup(HttpRequest& request)
{
    try {
        WebTermCommands::websocketDisconnected(request);
        WebSession* session = nullptr;
        if (Session* held = request.getSession()) {
            session = dynamic_cast<WebSession*>(held);
            if (!session)
                return;
        } else {
            auto made = std::make_unique<WebSession>(request);
            session = made.get();
            request.setSession(made.release());
        }
        const UUID* id = request.getId();
        if (!id)
            throw std::runtime_error("Failed to init Unique ID!");
        session->cleanupStorage(*id);
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, __FILE__, __LINE__, std::string("Error while websocket session cleanup: ") + e.what());
    }
}
