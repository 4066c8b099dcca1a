#pragma once
// Backup storages as the backup daemon's answers reach them. Least form until
// the backup objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;

namespace Objects {

class BackupStorage {
public:
    static void handleInitStatus(QvcpRequest&, nlohmann::json&) { notInBuild("BackupStorage::handleInitStatus"); }
};

} // namespace Objects
