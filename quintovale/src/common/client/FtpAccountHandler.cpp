#include "common/client/FtpAccountHandler.h"

#include "common/client/HandlerUtils.h"

void FtpAccountHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.ftp.add", "ftp", "add", {"name"}, true);
    HandlerUtils::addLuaCmd(router, "QV.ftp.update", "ftp", "update", {"name"}, true);
    HandlerUtils::addLuaCmd(router, "QV.ftp.del", "ftp", "del", {"name"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.addAccount", "web", "addAccount", {"name"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.updateAccount", "web", "updateAccount", {"name"}, true);
    HandlerUtils::addLuaCmd(router, "QV.web.deleteAccount", "web", "deleteAccount", {"name"}, true);
}
