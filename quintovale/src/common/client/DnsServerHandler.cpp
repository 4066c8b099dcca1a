#include "common/client/DnsServerHandler.h"

#include "common/client/HandlerUtils.h"

void DnsServerHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addLuaCmd(router, "QV.dns.configure", "dns", "configure", {"server"}, true);
}
