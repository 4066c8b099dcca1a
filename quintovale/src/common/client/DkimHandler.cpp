#include "common/client/DkimHandler.h"

#include "common/client/HandlerUtils.h"

void DkimHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.dkim.update", "dkim", "update", {"domain"}, true);
}
