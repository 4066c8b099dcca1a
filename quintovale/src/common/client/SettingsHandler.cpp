#include "common/client/SettingsHandler.h"

#include "common/client/HandlerUtils.h"

void SettingsHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "QV.panel.settings", false);
}
