#pragma once
// Dispatches WebSocket messages to command handlers. A message is a text
// frame holding a JSON object whose string member "cmd" names the command, a
// path in the pattern language of the routers; every other frame goes to the
// binary-frame handler, if there is one.
//
// Threads: commands are registered before the server accepts connections and
// the tree never changes afterwards, so route() (loop thread) and handlers
// on workers read it without a lock. The invoker only queues the request; a
// worker later calls WebsocketConnection::runHandler with it.

#include "libtessel/Socket/Http/Router.h"

#include <functional>
#include <map>
#include <string>

class WebsocketRequest;

class WebsocketRouter : public Router {
public:
    // A request points at the record its message matched; the router owns
    // the records and outlives every connection.
    struct Handler {
        std::function<void(WebsocketRequest&)> handler;
        bool useJobQueue = false;
    };

    struct Cmd {
        std::map<std::string, Cmd> children;
        // An empty handler: no command ends here.
        Handler entry;
    };

    // Without an invoker every handler runs on the loop thread.
    explicit WebsocketRouter(std::function<void(WebsocketRequest&)> jobQueueInvoker);
    virtual ~WebsocketRouter();
    WebsocketRouter(const WebsocketRouter&) = delete;
    WebsocketRouter& operator=(const WebsocketRouter&) = delete;

    // A second registration of a pattern replaces handler and flag.
    void addCmd(const std::string& pattern, bool useJobQueue, std::function<void(WebsocketRequest&)> handler);
    void setBinaryFrameCb(bool useJobQueue, std::function<void(WebsocketRequest&)> handler);

    // The complete-packet callback of the connections (loop thread). A
    // message it refuses throws std::runtime_error or a pattern exception;
    // nothing is sent for it here.
    void route(WebsocketRequest& request);

private:
    void dispatch(WebsocketRequest& request);

    std::function<void(WebsocketRequest&)> jobQueueInvoker;
    Handler binaryFrames;
    Cmd commands;
};
