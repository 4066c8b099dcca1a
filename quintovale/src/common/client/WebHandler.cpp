#include "common/client/WebHandler.h"

#include "common/client/HandlerUtils.h"

void WebHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.web.configure", "web", "configure", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.deleteTls", "web", "deleteTls", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.updatePasswd", "web", "updatePasswd", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.addValidation", "web", "addValidation", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.delValidation", "web", "delValidation", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.updateSysconfig", "web", "updateSysconfig", {"server"}, true);
}
