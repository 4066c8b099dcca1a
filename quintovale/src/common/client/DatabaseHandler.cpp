#include "common/client/DatabaseHandler.h"

#include "common/client/HandlerUtils.h"

void DatabaseHandler::addRoutes(QvcpRouter& router, EventLoop&)
{
    HandlerUtils::addNotBuilt(router, "QV.db.connect", true);
    HandlerUtils::addNotBuilt(router, "QV.db.add", true);
    HandlerUtils::addNotBuilt(router, "QV.db.update", true);
    HandlerUtils::addNotBuilt(router, "QV.db.delete", true);
    HandlerUtils::addNotBuilt(router, "QV.db.user.create", true);
    HandlerUtils::addNotBuilt(router, "QV.db.user.delete", true);
    HandlerUtils::addNotBuilt(router, "QV.db.dump", true);
}

void DatabaseHandler::cleanup() {}
