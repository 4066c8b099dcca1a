#pragma once
// The zone-update journal as the name servers' answers reach it. Least form
// until DNS updates land here: an answer fails with "not part of this build"
// instead of moving a journal position the panel never kept.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;

class DnsLog {
public:
    static void handleUpdateStatus(QvcpRequest&, nlohmann::json&) { Objects::notInBuild("DnsLog::handleUpdateStatus"); }
};
