#pragma once
// The agent's commands for customer databases. Only the dump ("QV.db.dump",
// streamed to the panel by a DatabaseTransferClient) is part of this build;
// every other command is answered with success false and "not part of this
// build".

#include <nlohmann/json_fwd.hpp>

class EventLoop;
class QvcpRequest;
class QvcpRouter;

class DatabaseHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);
    // Agent end: forgets what the handler keeps process-wide.
    static void cleanup();
    // "QV.db.dump" with "random", "database", "host", "username",
    // "password", "compress" (and "port" for a server on a port of its own).
    static void dumpDatabase(QvcpRequest& request, const nlohmann::json& data, EventLoop& loop);
};
