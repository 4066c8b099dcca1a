#include "agent/handlers/SmtpServerHandler.h"

#include "agent/handlers/support/HandlerUtils.h"

// The configuration is answered; a certificate and the alias map are
// not: the panel has no handler for their answers, and their outcome shows
// in the log of the Lua call.
void SmtpServerHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addConfigureCmd(router, "QV.smtp.configure", "smtp");
    HandlerUtils::addLuaCmd(router, "QV.smtp.updateSSL", "smtp", "updateSSL", {"server"}, false);
    HandlerUtils::addLuaCmd(router, "QV.smtp.fixAliases", "smtp", "fixAliases", {}, false);
}
