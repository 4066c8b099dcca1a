#include "common/client/SmtpServerHandler.h"

#include "common/client/HandlerUtils.h"

void SmtpServerHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.smtp.configure", "smtp", "configure", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.smtp.updateSSL", "smtp", "updateSSL", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.smtp.fixAliases", "smtp", "fixAliases", {"server"}, true);
}
