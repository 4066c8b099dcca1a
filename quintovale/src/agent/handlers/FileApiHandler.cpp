#include "agent/handlers/FileApiHandler.h"

#include "agent/QvcpAnswer.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

void FileApiHandler::addRoutes(QvcpRouter& router)
{
    using Handler = void (*)(QvcpRequest&, const json&);
    const std::pair<const char*, Handler> commands[] = {
        {"QV.files.get", &FileApiHandler::get},
        {"QV.files.download", &FileApiHandler::download},
        {"QV.files.upload", &FileApiHandler::upload},
        {"QV.files.stream", &FileApiHandler::stream},
        {"QV.files.perm.change", &FileApiHandler::changePermissions},
        {"QV.logfiles.list", &FileApiHandler::listLogfiles},
        {"QV.files.mkdir", &FileApiHandler::mkdir},
        {"QV.files.rm", &FileApiHandler::rm},
        {"QV.files.mv", &FileApiHandler::mv},
        {"QV.files.cp", &FileApiHandler::cp},
    };
    for (const auto& [name, handler] : commands)
        router.addCmd(name, true, [handler](QvcpRequest& r, json& data) { handler(r, data); });
}

void sendQvcpError(QvcpRequest& request, const std::string& text, Http::Status status, uint32_t random)
{
    client::Qvcp::sendMsg2Srv(request.getCmd() + ".status", request.getTaskId(), false, random, text, status,
        json::object());
}

void sendQvcpSuccess(QvcpRequest& request, const json& extra)
{
    json data = extra.is_object() ? extra : json::object();
    data["success"] = true;
    request.answer(QvcpPacket(request, data, ".status"));
}
