#include "common/client/FileApiHandler.h"

#include "common/client/HandlerUtils.h"

void FileApiHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "QV.files.get", true);
    HandlerUtils::addNotBuilt(router, "QV.files.download", true);
    HandlerUtils::addNotBuilt(router, "QV.files.upload", true);
    HandlerUtils::addNotBuilt(router, "QV.files.stream", true);
    HandlerUtils::addNotBuilt(router, "QV.files.perm.change", true);
    HandlerUtils::addNotBuilt(router, "QV.logfiles.list", true);
    HandlerUtils::addNotBuilt(router, "QV.files.mkdir", true);
    HandlerUtils::addNotBuilt(router, "QV.files.rm", true);
    HandlerUtils::addNotBuilt(router, "QV.files.mv", true);
    HandlerUtils::addNotBuilt(router, "QV.files.cp", true);
}
