#include "agent/handlers/ImapServerHandler.h"

#include "agent/handlers/support/HandlerUtils.h"

// The configuration is answered, a certificate is not (see
// SmtpServerHandler).
void ImapServerHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addConfigureCmd(router, "QV.popimap.configure", "popimap");
    HandlerUtils::addLuaCmd(router, "QV.popimap.updateSSL", "popimap", "updateSSL", {"server"}, false);
}
