#include "common/client/FtpServerHandler.h"

#include "common/client/HandlerUtils.h"

void FtpServerHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.ftp.configure", "ftp", "configure", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.ftp.updateSSL", "ftp", "updateSSL", {"server"}, true);
}
