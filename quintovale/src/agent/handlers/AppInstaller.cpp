#include "agent/handlers/AppInstaller.h"

#include "agent/QvcpAnswer.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace {

std::mutex phpMutex;
std::string php;

} // namespace

void AppInstaller::addRoutes(QvcpRouter& router)
{
    for (const char* command :
        {"wai.getvars.request", "wai.download.request", "wai.install.request", "wai.uninstall.request"})
        router.addCmd(command, true, [](QvcpRequest& request, nlohmann::json&) {
            client::Qvcp::sendMsg2Srv(request, false, "not part of this build", Http::NOT_IMPLEMENTED,
                nlohmann::json::object());
        });
}

void AppInstaller::setPhpBinary(const std::string& path)
{
    std::lock_guard<std::mutex> lock(phpMutex);
    php = path;
}

std::string AppInstaller::phpBinary()
{
    std::lock_guard<std::mutex> lock(phpMutex);
    return php;
}
