#pragma once
// Backup jobs as the backup daemon's answers and the agents' logins reach
// them. Least form until the backup objects land here: no backup job is
// kept, so each call fails with "not part of this build" instead of
// pretending that jobs were booked or cancelled; the jobs already stored
// can be read.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Account;

class Backup {
public:
    enum types : uint8_t { TYPE_WEB = 1, TYPE_MAIL = 2, TYPE_DB = 3 };

    // A new job of the type for the named object (what the schedules make).
    Backup(types, const std::string& /*objectName*/, const nlohmann::json& /*body*/, const std::string& /*language*/)
    {
        notInBuild("Backup jobs");
    }
    void planId(uint64_t /*scheduleId*/) { notInBuild("Backup::planId"); }
    void saveInternal(DB::Connection&, Account&, const std::string& /*language*/)
    {
        notInBuild("Backup::saveInternal");
    }
    // The finished, unmarked backups of the object made by that schedule.
    static uint64_t getCount(DB::Connection&, Account&, types, const std::string& /*objectName*/,
                             uint64_t /*scheduleId*/)
    {
        notInBuild("Backup::getCount");
    }
    static void deleteOldest(DB::Connection&, Account&, types, const std::string& /*objectName*/,
                             uint64_t /*scheduleId*/)
    {
        notInBuild("Backup::deleteOldest");
    }
    // Marks every job of the storage for deletion: nothing to mark is done,
    // jobs to mark are not part of this build.
    static void deleteByStorageId(DB::Connection& conn, uint64_t storageId, bool /*purge*/);

    // Closes the server's queued automated backup jobs with the reason.
    static void cancelAutomated(DB::Connection&, uint64_t /*serverId*/, const std::string& /*reason*/)
    {
        notInBuild("Backup::cancelAutomated");
    }
    static void handleInitialStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Backup::handleInitialStatus"); }
    static void handleBackupStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Backup::handleBackupStatus"); }
    static void handleDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("Backup::handleDeleteStatus"); }
    // Starts the due backup work of a server (0: of every server), or the
    // one job of that id.
    static void checkPendingBackups(DB::Connection&, uint64_t /*serverId*/, uint64_t /*jobId*/, uint32_t /*taskId*/)
    {
        notInBuild("Backup::checkPendingBackups");
    }

    // The backup jobs of a contract.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Deletes them (from their storage first); true when the contract had
    // none. No job is kept by this build: while rows exist it answers
    // false and they stay.
    static bool deleteByAccountId(DB::Connection& conn, uint64_t contractId);

    // A stored job from its BACKUPJOBS row.
    Backup(DB::Row* row, std::string language);
    // "id", "objectName", "archiveSize", "size", "type", "started" and
    // "finished" when set, "status", "statusMsg" when not empty, "storage"
    // when not 0.
    operator nlohmann::json() const;
    // Every job of one object of that type, newest first.
    static std::list<Backup> getListByObject(DB::Connection& conn, types type, uint64_t objectId);

private:
    uint64_t _id = 0;
    uint32_t _type = 0;
    std::string _objectName;
    uint64_t _storageId = 0;
    uint32_t _status = 0;
    bool _deleting = false;
    std::string _started;
    std::string _finished;
    std::string _message;
    int64_t _dataSize = 0;
    int64_t _archiveSize = 0;
    std::string _language;
};

} // namespace Objects
