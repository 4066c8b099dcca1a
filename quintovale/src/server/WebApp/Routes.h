#pragma once
// Everything the panel server process serves over HTTP and the control
// protocol, registered once before its event loop runs.

class EventLoop;
class HttpRouter;
class QvcpRouter;
class QvServerJobQueue;
class WebsocketRouter;

namespace Routes {

void addRoutes(HttpRouter& httpRouter, WebsocketRouter& websocketRouter, QvcpRouter& qvcpRouter, QvServerJobQueue& jobQueue, EventLoop& loop);

} // namespace Routes
