#include "libtessel/Socket/Http/WebsocketRouter.h"

#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

WebsocketRouter::WebsocketRouter(std::function<void(WebsocketRequest&)> jobQueueInvoker)
    : jobQueueInvoker(std::move(jobQueueInvoker))
{
}

WebsocketRouter::~WebsocketRouter() = default;

void WebsocketRouter::addCmd(
    const std::string& pattern, bool useJobQueue, std::function<void(WebsocketRequest&)> handler)
{
    Cmd& node = getUriPath(pattern, 0, commands);
    node.entry.handler = std::move(handler);
    node.entry.useJobQueue = useJobQueue;
}

void WebsocketRouter::setBinaryFrameCb(bool useJobQueue, std::function<void(WebsocketRequest&)> handler)
{
    binaryFrames.handler = std::move(handler);
    binaryFrames.useJobQueue = useJobQueue;
}

void WebsocketRouter::route(WebsocketRequest& request)
{
    if (request.getOpcode() != WebsocketPacket::TEXT) {
        if (!binaryFrames.handler) {
            request.getConnection()->finish(request);
            return;
        }
        request.setHandler(&binaryFrames);
        dispatch(request);
        return;
    }

    nlohmann::json message;
    try {
        message = request.getDataJson();
    } catch (const JsonInput::Error& e) {
        throw std::runtime_error("invalid JSON received on websocket: " +
                                 StringUtil::hexEscapeNonPrintable(std::string(e.what()).substr(0, 200)));
    }
    auto cmd = message.is_object() ? message.find("cmd") : message.end();
    if (!message.is_object() || cmd == message.end() || !cmd->is_string())
        throw std::runtime_error("invalid JSON received on websocket: field 'cmd' missing or not a string");

    const std::string& name = cmd->get_ref<const std::string&>();
    const Cmd* node = findUriPath(name, 0, commands, request.getVars());
    if (!node || !node->entry.handler)
        throw std::runtime_error("Command not found: " + name);
    request.setHandler(&node->entry);
    dispatch(request);
}

void WebsocketRouter::dispatch(WebsocketRequest& request)
{
    if (request.getHandler()->useJobQueue && jobQueueInvoker)
        jobQueueInvoker(request);
    else
        WebsocketConnection::runHandler(request);
}
