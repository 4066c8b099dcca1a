#pragma once
// Restores as the backup daemon's answers reach them. Least form until the
// backup objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;

namespace Objects {

class BackupRestore {
public:
    static void handleRestoreStatus(QvcpRequest&, nlohmann::json&) { notInBuild("BackupRestore::handleRestoreStatus"); }
};

} // namespace Objects
