#include "agent/handlers/SettingsHandler.h"

#include "agent/handlers/HandlerUtils.h"

void SettingsHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "QV.panel.settings", false);
}
