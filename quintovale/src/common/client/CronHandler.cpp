#include "common/client/CronHandler.h"

#include "common/client/HandlerUtils.h"

void CronHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.cron.update", "cron", "update", {"name"}, true);
}
