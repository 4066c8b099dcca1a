#include "common/client/SshKeyHandler.h"

#include "common/client/HandlerUtils.h"

void SshKeyHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "QV.ssh.key.list", true);
    HandlerUtils::addNotBuilt(router, "QV.ssh.key.add", true);
    HandlerUtils::addNotBuilt(router, "QV.ssh.key.edit", true);
    HandlerUtils::addNotBuilt(router, "QV.ssh.key.del", true);
}
