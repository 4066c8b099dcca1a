#include "common/client/AppInstaller.h"

#include "common/client/HandlerUtils.h"

void AppInstaller::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "wai.getvars.request", true);
    HandlerUtils::addNotBuilt(router, "wai.download.request", true);
    HandlerUtils::addNotBuilt(router, "wai.install.request", true);
    HandlerUtils::addNotBuilt(router, "wai.uninstall.request", true);
}
