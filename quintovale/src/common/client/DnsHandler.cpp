#include "common/client/DnsHandler.h"

#include "common/client/HandlerUtils.h"

void DnsHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "QV.dns.update", true);
}
