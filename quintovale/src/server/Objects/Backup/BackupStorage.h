#pragma once
// Backup storages as the backup jobs read them and the backup daemon's
// answers reach them. Least form until the backup objects land here.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class BackupStorage {
public:
    static void handleInitStatus(QvcpRequest&, nlohmann::json&) { notInBuild("BackupStorage::handleInitStatus"); }

    // From a row that carries the BACKUPSTORAGE columns, or by id
    // (NotFoundException when there is none).
    BackupStorage(DB::Row* row, const std::string& language);
    BackupStorage(DB::Connection& conn, unsigned long id, const std::string& language);

    uint64_t getId() const { return _id; }
    // 0: a global storage that every server may use.
    uint64_t getServerId() const { return _serverId; }

    // The storage as the backup daemon is told about it.
    nlohmann::json getQvcpJson(const std::string& name, const std::string& user, int nice, int ionice) const;

    // Backup jobs that use the storage now, and the restores of its backups
    // in states 3 to 5.
    static uint64_t currentRunningJobsById(DB::Connection& conn, unsigned long storageId);

private:
    void load(DB::Row* row);

    uint64_t _id = 0;
    uint64_t _serverId = 0;
    unsigned _type = 0;
    unsigned _protocol = 0;
    std::string _host;
    uint64_t _port = 0;
    std::string _path;
    std::string _password;
    unsigned _auth = 0;
    std::string _authUser;
    std::string _authData;
    bool _insecure = false;
};

} // namespace Objects
