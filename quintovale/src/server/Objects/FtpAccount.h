#pragma once
// FTP and system accounts as the agents' answers reach them. Least form
// until the FTP objects land here: every answer fails with "not part of this
// build".

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class Server;

class FtpAccount {
public:
    // Sends the server's pending FTP and system account work.
    static void checkPendingOperations(Server&, DB::Connection&, const FtpAccount* /*only*/, uint32_t /*taskId*/)
    {
        notInBuild("FtpAccount::checkPendingOperations");
    }
    static void handleAccountStatus(QvcpRequest&, nlohmann::json&) { notInBuild("FtpAccount::handleAccountStatus"); }
    static void handleAccountDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("FtpAccount::handleAccountDeleteStatus"); }
};

} // namespace Objects
