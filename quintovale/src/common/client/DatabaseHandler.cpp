#include "common/client/DatabaseHandler.h"

#include "common/client/DatabaseTransferClient.h"
#include "common/client/HandlerUtils.h"
#include "common/client/QvcpAnswer.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"

using nlohmann::json;

void DatabaseHandler::addRoutes(QvcpRouter& router, EventLoop& loop)
{
    HandlerUtils::addNotBuilt(router, "QV.db.connect", true);
    HandlerUtils::addNotBuilt(router, "QV.db.add", true);
    HandlerUtils::addNotBuilt(router, "QV.db.update", true);
    HandlerUtils::addNotBuilt(router, "QV.db.delete", true);
    HandlerUtils::addNotBuilt(router, "QV.db.user.create", true);
    HandlerUtils::addNotBuilt(router, "QV.db.user.delete", true);
    EventLoop* agentLoop = &loop;
    router.addCmd("QV.db.dump", true, [agentLoop](QvcpRequest& request, json& data) {
        dumpDatabase(request, data, *agentLoop);
    });
}

void DatabaseHandler::dumpDatabase(QvcpRequest& request, const json& data, EventLoop& loop)
{
    Log::log(Log::DEBUG, 0, nullptr, 0, "Starting database dump");
    bool wellFormed = data.is_object();
    for (const char* key : {"random", "database", "host", "username", "password", "compress"})
        wellFormed = wellFormed && data.contains(key);
    if (!wellFormed) {
        client::Qvcp::sendMsg2Srv(request, false,
            "Malformed dump request: check that random, database, host, username, password and compress are set in "
            "payload json",
            Http::BAD_REQUEST, json::object());
        return;
    }
    try {
        // A server on a port of its own names it beside the host.
        unsigned port = data.contains("port") ? data["port"].get<unsigned>() : 0;
        TransferClient::create<DatabaseTransferClient>(request.getCmd(), request.getTaskId(),
            data["random"].get<uint32_t>(), loop, data["host"].get<std::string>(), data["database"].get<std::string>(),
            data["username"].get<std::string>(), data["password"].get<std::string>(), data["compress"].get<bool>(),
            port);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Exception while starting database dump: %s", e.what());
        throw Qvcp::exception(Qvcp::ServiceUnavailable, std::string("Exception while starting database dump: ") + e.what());
    }
}

void DatabaseHandler::cleanup() {}
