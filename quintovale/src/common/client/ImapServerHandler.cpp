#include "common/client/ImapServerHandler.h"

#include "common/client/HandlerUtils.h"

void ImapServerHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.popimap.configure", "popimap", "configure", {"server"}, true);
    HandlerUtils::addLuaCmd(router, "QV.popimap.updateSSL", "popimap", "updateSSL", {"server"}, true);
}
