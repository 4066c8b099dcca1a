#include "common/client/ProclistHandler.h"

#include "common/client/HandlerUtils.h"

void ProclistHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "proclist.get", true);
    HandlerUtils::addNotBuilt(router, "proclist.user.get", true);
}
