#include "agent/handlers/AppInstaller.h"

#include "agent/handlers/HandlerUtils.h"

#include <mutex>

namespace {

std::mutex phpMutex;
std::string php;

} // namespace

void AppInstaller::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "wai.getvars.request", true);
    HandlerUtils::addNotBuilt(router, "wai.download.request", true);
    HandlerUtils::addNotBuilt(router, "wai.install.request", true);
    HandlerUtils::addNotBuilt(router, "wai.uninstall.request", true);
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
