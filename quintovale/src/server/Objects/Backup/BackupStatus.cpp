// The backup daemon's answers on backups and archive deletions, and the list
// of its jobs it sends whenever it (re)connects. Every answer comes from a
// peer: it is read whole before anything is written (a malformed one
// changes nothing, except that a malformed final one fails its job), it
// acts only on jobs of its own kind (the task id says which) and only on
// jobs that the answering server carries out.

#include "server/Objects/Backup/Backup.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Backup/BackupRestore.h"
#include "server/Objects/Backup/BackupSql.h"
#include "server/Objects/Backup/BackupTaskId.h"
#include "server/Objects/Servers/Server.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"

#include <optional>
#include <stdexcept>

namespace Objects {

using BackupSql::Stmt;

namespace {

// Deletions that failed for a reason a retry may cure are tried this often,
// each time after this many hours.
constexpr uint32_t kMaxDeleteRetries = 5;
// Counting from 0, the failures 1 to 5 each schedule another try and the sixth purges the row, so
// a deletion that keeps failing is given up after five waits of 12 hours, 60 hours at the
// earliest.
constexpr unsigned long kRetryHours = 12;

// One report as the daemon sends it, checked whole.
struct Report {
    bool running = false;
    bool success = false;
    // Read from every report, but only handleDeleteStatus acts on it, where it decides between
    // purging the row at once and another try.
    bool permanentError = false;
    std::optional<std::string> detail;
    // For the name and the two sizes, nullopt means "not sent" and leaves the column as it is,
    // while a size that was sent as 0 is written as 0.
    std::optional<std::string> name;
    std::optional<uint64_t> archiveSize;
    std::optional<uint64_t> dataSize;
    // Made from a malformed final report: it ends only a job in hand.
    bool malformed = false;
};

// An absent member is fine and gives nullopt; a member that is present but no count throws, which
// refuses the whole report instead of dropping one figure.
std::optional<uint64_t> unsignedMember(const nlohmann::json& report, const char* key)
{
    if (!report.contains(key))
        return std::nullopt;
    if (!BackupSql::isCount(report[key]))
        throw std::invalid_argument(std::string("backup report: '") + key + "' is no unsigned number");
    return report[key].get<uint64_t>();
}

// The name of the archive is handed back to the daemon for its deletion and
// restores, where it becomes a file or repository archive name: one name, no
// path, no control characters.
bool isArchiveName(const std::string& name)
{
    // The first character must be a letter or digit, so a name cannot begin with "-" like an
    // option or with "." like "..", and "/" is not in the set at all: "web1_2.tar" passes,
    // "../web1" does not.
    static const RegEx pattern("^[A-Za-z0-9][A-Za-z0-9._:@+-]{0,254}$");
    return pattern.match(name);
}

// Touches no database and either returns a complete Report or throws, which is what lets the
// handlers write without checking members again. Wrong JSON types throw from get and at, and those
// exceptions derive from std::exception like the ones thrown here.
Report readReport(const nlohmann::json& report)
{
    if (!report.is_object())
        throw std::invalid_argument("backup report is no object");
    Report r;
    if (report.contains("running"))
        r.running = report["running"].get<bool>();
    // A report without "running" counts as final. Only a final one must carry "success", and at
    // throws when it is absent, so a missing result is never taken for a success or a failure.
    if (!r.running)
        r.success = report.at("success").get<bool>();
    if (report.contains("permanentError"))
        r.permanentError = report["permanentError"].get<bool>();
    // Fitted to the message width here, because both handlers write the text to BJ_MESSAGE as it
    // stands.
    if (report.contains("detail"))
        r.detail = BackupSql::fitColumn(report["detail"].get<std::string>(), BackupSql::kMessageWidth);
    if (report.contains("name")) {
        r.name = report["name"].get<std::string>();
        if (!isArchiveName(*r.name))
            throw std::invalid_argument("backup report: invalid archive name");
    }
    r.archiveSize = unsignedMember(report, "archiveSize");
    r.dataSize = unsignedMember(report, "dataSize");
    return r;
}

// A final report the daemon got wrong still ends its job, failed with the
// reason: left running, the job would hold a slot of the server's parallel
// limit for good. A report that says the job runs is refused as before.
Report readFinalReport(const nlohmann::json& report, uint64_t jobId)
{
    try {
        return readReport(report);
    } catch (const std::exception& e) {
        // Rethrown to the caller: a report that claims to be running must not end the job just
        // because another member of it is bad.
        if (BackupSql::saysRunning(report))
            throw;
        // Success stays false here, so the handlers treat the result as a failure, with the reason
        // in detail.
        Report r;
        r.malformed = true;
        r.detail = BackupSql::malformedReport(e);
        Log::logf(Log::WARNING, 0, nullptr, 0, "Backup job %lu: %s", static_cast<unsigned long>(jobId),
                  r.detail->c_str());
        return r;
    }
}

// Whether the job exists and is one of the answering server's; a job of
// another server is left alone whatever its report says.
enum class Owner { Missing, Other, Answering };

// Missing and Other are kept apart because handleBackupStatus_int stops only at Other and finds
// out about a missing row itself, while handleDeleteStatus goes on only with Answering.
Owner ownerOf(DB::Connection& conn, uint64_t jobId, const Server& server)
{
    const std::optional<uint64_t> owner = Backup::serverOf(conn, jobId);
    if (!owner)
        return Owner::Missing;
    if (*owner != server.getId()) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Backup status for job %lu from server '%s', which does not hold it: "
                  "ignored", static_cast<unsigned long>(jobId), server.getHostId().c_str());
        return Owner::Other;
    }
    return Owner::Answering;
}

// Called once a job has ended, since that may have made room for a waiting one. Restores are
// looked at too, because running backups and running restores count against the same storage
// limit.
void startPendingWork(DB::Connection& conn, uint64_t serverId)
{
    Backup::checkPendingBackups(conn, serverId, 0);
    BackupRestore::checkPendingRestores(conn, serverId, 0, 0, "en");
}

// The command is cut to 64 characters for the log, as its text comes from the peer and could be of
// any length.
std::optional<uint64_t> backupJobOf(const QvcpRequest& request, const Server& server)
{
    const std::optional<uint64_t> id = BackupTaskId::rowOf(BackupTaskId::Kind::BackupJob, request.getTaskId());
    if (!id)
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s with task id %u from server '%s' names no backup job: ignored",
                  request.getCmd().substr(0, 64).c_str(), request.getTaskId(), server.getHostId().c_str());
    return id;
}

// The jobs a server carries out: the contract's server for the job's type.
// The one placeholder p (bound once) is the server id.
std::string jobsOfServer(int p)
{
    // The same number stands in all three branches: p=2 gives ":2" three times, bound with one
    // value. It must be the position of the server id in the statement that the text is appended
    // to.
    const std::string n = ":" + std::to_string(p);
    return "BJ_CONTRACTID IN (SELECT HC_ID FROM HOSTINGCONTRACTS WHERE (BJ_TYPE=1 AND HC_SERVERID=" + n +
           ") OR (BJ_TYPE=2 AND HC_MAILSERVERID=" + n + ") OR (BJ_TYPE=3 AND HC_DBSERVERID=" + n + "))";
}

} // namespace

// A report that arrives on its own is live: once it has ended a job, waiting work is started right
// away.
void Backup::handleBackupStatus(QvcpRequest& request, nlohmann::json& data)
{
    Server::Ptr server = Server::get(request);
    const std::optional<uint64_t> jobId = backupJobOf(request, *server);
    if (!jobId)
        return;
    DB::Connection conn = DbPool::getConnection();
    handleBackupStatus_int(conn, *server, *jobId, data, true);
}

// Shared by single reports (live) and by the elements of the initial list (not live). The report
// is read and the owner checked before the first write. Running reports end after the UPDATE;
// final ones go on to release the temporary database user and, when live, to start waiting work.
void Backup::handleBackupStatus_int(DB::Connection& conn, Server& server, uint64_t jobId,
                                    const nlohmann::json& report, bool live)
{
    const Report r = readFinalReport(report, jobId);
    const Owner owner = ownerOf(conn, jobId, server);
    if (owner == Owner::Other)
        return;

    uint32_t state = 0;
    std::string sql = "UPDATE BACKUPJOBS SET BJ_STATUS=:1";
    int next = 2;
    // Each call uses up one number, so the calls must come in the order of the binds further down.
    // A success with archive size and name gives status :1, finished :2, size :3, name :4 and job
    // id :5.
    auto param = [&next] { return ":" + std::to_string(next++); };
    DB_TIME now = Date().toDbTime();
    std::string message;
    if (r.running) {
        state = STATE_RUNNING;
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Backup Job '%lu' started.", static_cast<unsigned long>(jobId));
        if (!live)
            sql += ", BJ_FINISHED=NULL, BJ_MESSAGE=NULL";
    } else {
        state = r.success ? STATE_FINISHED : STATE_ERROR;
        sql += ", BJ_FINISHED=" + param();
        if (r.success) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Backup Job '%lu' successfully finished.",
                      static_cast<unsigned long>(jobId));
            if (r.archiveSize)
                sql += ", BJ_ARCHIVESIZE=" + param();
            if (r.dataSize)
                sql += ", BJ_DATASIZE=" + param();
        } else {
            // A failure without detail still writes BJ_MESSAGE, as an empty text, so that no
            // message from an earlier state is left beside the new one.
            message = r.detail.value_or(std::string());
            sql += ", BJ_MESSAGE=" + param();
            Log::logf(Log::ERR, 0, nullptr, 0, "Error on backup '%lu': %s", static_cast<unsigned long>(jobId),
                      message.c_str());
        }
    }
    if (r.name)
        sql += ", BJ_ARCHIVENAME=" + param();
    // The second form uses :1 again, so the status bound once serves as new value and as bound: a
    // row whose stored status is higher than the reported one is not changed. A malformed report
    // touches only rows in status 1 or 5.
    sql += " WHERE BJ_ID=" + param() + (r.malformed ? " AND BJ_STATUS IN (1, 5)" : " AND BJ_STATUS<=:1");
    {
        auto s = conn.prepare(sql.c_str());
        s->bindUInt32(&state);
        // Declared next to the statement and not inside the branches, so that the addresses given
        // to the binds still point to live values when execute runs. The 0 is never bound for an
        // absent size, as the same tests guard the binds.
        uint64_t archiveSize = r.archiveSize.value_or(0), dataSize = r.dataSize.value_or(0);
        if (!r.running) {
            s->bindDateTime(&now);
            if (r.success) {
                if (r.archiveSize)
                    s->bindUInt64(&archiveSize);
                if (r.dataSize)
                    s->bindUInt64(&dataSize);
            } else {
                s->bindString(message.c_str());
            }
        }
        if (r.name)
            s->bindString(r.name->c_str());
        s->bindUInt64(&jobId);
        s->execute();
    }
    if (state != STATE_FINISHED && state != STATE_ERROR)
        return;

    // Reached with a final result only. A job that ownerOf reported as missing ends here too: the
    // UPDATE matched nothing and no row comes back.
    auto s = conn.prepare("SELECT BJ_TYPE, BJ_OPTIONS FROM BACKUPJOBS WHERE BJ_ID=:1");
    s->bindUInt64(&jobId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        Log::log(Log::ERR, 0, nullptr, 0, "Unable to to check for backuptype db -> no result");
        return;
    }
    // The temporary user is released on success and on failure alike, as the dump it was made for
    // is over in both cases. BJ_OPTIONS holds encrypted JSON, so it is decrypted before it is
    // parsed.
    if (row->uint32("BJ_TYPE") == TYPE_DB) {
        if (row->isNull("BJ_OPTIONS"))
            Log::log(Log::ERR, 0, nullptr, 0, "BJ_OPTIONS is NULL for db backup -> unable to delete temporary user!");
        else
            releaseDbUser(jobId, nlohmann::json::parse(Crypt::decrypt(row->string("BJ_OPTIONS"))));
    }
    // During the initial list this is left to handleInitialStatus, which does it once after the
    // last element; starting work earlier would decide on job states that the rest of the list has
    // yet to change.
    if (live)
        startPendingWork(conn, server.getId());
}

// Settles the deletion of an archive: success and permanent errors remove the row, a running
// report only records the state, and another failure schedules a new try until the limit is
// reached.
void Backup::handleDeleteStatus(QvcpRequest& request, nlohmann::json& data)
{
    Server::Ptr server = Server::get(request);
    const std::optional<uint64_t> found = backupJobOf(request, *server);
    if (!found)
        return;
    uint64_t jobId = *found;
    const Report r = readFinalReport(data, jobId);
    const std::string text = r.detail.value_or(std::string());
    const uint32_t state = r.running ? STATE_RUNNING : r.success ? STATE_FINISHED : STATE_ERROR;

    DB::Connection conn = DbPool::getConnection();
    uint64_t contractId = 0;
    {
        // BJ_DELETE>0 keeps a deletion answer from removing the row of a backup that nobody asked
        // to delete.
        auto s = conn.prepare("SELECT BJ_CONTRACTID FROM BACKUPJOBS WHERE BJ_ID=:1 AND BJ_DELETE>0");
        s->bindUInt64(&jobId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to find backup '%lu' in database. dropping status message",
                      static_cast<unsigned long>(jobId));
            return;
        }
        // Fetched now because the row may be gone by the time the message at the end needs the
        // contract id.
        contractId = BackupSql::number(row, "BJ_CONTRACTID");
    }
    if (ownerOf(conn, jobId, *server) != Owner::Answering)
        return;

    auto dropRow = [&] {
        auto del = conn.prepare("DELETE FROM BACKUPJOBS WHERE BJ_ID=:1");
        del->bindUInt64(&jobId);
        del->execute();
    };
    auto setStateAndMessage = [&](uint32_t st) {
        auto s = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=:1, BJ_MESSAGE=:2 WHERE BJ_ID=:3");
        uint32_t value = st;
        s->bindUInt32(&value);
        s->bindString(text.c_str());
        s->bindUInt64(&jobId);
        s->execute();
    };

    if (state == STATE_FINISHED) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Backup '%lu' successfully deleted!", static_cast<unsigned long>(jobId));
        dropRow();
    } else if (state == STATE_RUNNING) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Deleting of backup successfully started id: '%lu'",
                  static_cast<unsigned long>(jobId));
        setStateAndMessage(STATE_RUNNING);
        // Nothing has ended yet, so no waiting work is started and no message is sent.
        return;
    } else if (r.permanentError) {
        Log::logf(Log::WARNING, 0, nullptr, 0,
                  "Permanent error (e.g. file not found) occured while trying to delete backup %lu: '%s' -> purging "
                  "from database",
                  static_cast<unsigned long>(jobId), text.c_str());
        dropRow();
    } else {
        Log::logf(Log::INFO, 0, nullptr, 0, "Temporary error while deleting Backup %lu: %s",
                  static_cast<unsigned long>(jobId), text.c_str());
        auto s = conn.prepare("SELECT BJ_RETRY_COUNT FROM BACKUPJOBS WHERE BJ_ID=:1");
        s->bindUInt64(&jobId);
        s->execute();
        DB::Row* row = s->fetchRow();
        // Without a count the limit could not be kept, so the row is set to the error state
        // instead of being scheduled again.
        if (!row || row->isNull("BJ_RETRY_COUNT")) {
            Log::log(Log::ERR, 0, nullptr, 0, "Unable to check for retry values");
            setStateAndMessage(STATE_ERROR);
        } else {
            // The failure in hand is counted before the comparison: a stored 4 becomes 5 and is
            // tried again, a stored 5 becomes 6 and is purged.
            uint32_t tries = row->uint32("BJ_RETRY_COUNT") + 1;
            if (tries > kMaxDeleteRetries) {
                Log::log(Log::WARNING, 0, nullptr, 0, "Max retries reached -> purging backup from db");
                dropRow();
            } else {
                Date retry;
                retry.addHMS(kRetryHours, 0, 0);
                DB_TIME retryAt = retry.toDbTime();
                auto upd = conn.prepare("UPDATE BACKUPJOBS SET BJ_STATUS=8, BJ_MESSAGE=:1, BJ_RETRY_COUNT=:2, "
                                        "BJ_RETRY_TS=:3 WHERE BJ_ID=:4");
                upd->bindString(text.c_str());
                upd->bindUInt32(&tries);
                upd->bindDateTime(&retryAt);
                upd->bindUInt64(&jobId);
                upd->execute();
            }
        }
    }
    startPendingWork(conn, server->getId());
    msgBus.send(MessageBusTypes::BackupDeleted, UUID(), nlohmann::json{{"backup", jobId}, {"account", contractId}});
}

// Three steps in fixed order: jobs marked as in hand for this server are reset, the reports of the
// list are passed on one by one, and only then is waiting work started.
void Backup::handleInitialStatus(QvcpRequest& request, nlohmann::json& data)
{
    Server::Ptr server = Server::get(request);
    DB::Connection conn = DbPool::getConnection();
    uint64_t serverId = server->getId();
    // Only an array has its size logged, as size would also count the members of an object.
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Backup service of server '%s' lists %lu jobs", server->getHostId().c_str(),
              static_cast<unsigned long>(data.is_array() ? data.size() : 0));
    DB_TIME now = Date().toDbTime();
    // Only the reconnecting daemon's own jobs: another server's daemon may
    // be running its jobs right now.
    {
        const std::string sql = std::string("UPDATE BACKUPJOBS SET BJ_STATUS=10, BJ_MESSAGE='Quintovale restart', "
                                            "BJ_FINISHED=:1 WHERE BJ_DELETE=0 AND BJ_STATUS IN (1, 5) AND ") +
                                jobsOfServer(2);
        auto s = conn.prepare(sql.c_str());
        s->bindDateTime(&now);
        s->bindUInt64(&serverId);
        s->execute();
    }
    {
        // Deletions get status 0 instead of the error status that backups get above, and keep
        // their BJ_DELETE mark. The server id is the only value here, hence placeholder 1 and not
        // 2.
        const std::string sql =
            std::string("UPDATE BACKUPJOBS SET BJ_STATUS=0 WHERE BJ_DELETE>0 AND BJ_STATUS IN (1, 5) AND ") +
            jobsOfServer(1);
        auto s = conn.prepare(sql.c_str());
        s->bindUInt64(&serverId);
        s->execute();
    }
    // Anything but an array is treated like an empty list; the resets above have taken place all
    // the same.
    if (data.is_array()) {
        for (const nlohmann::json& element : data) {
            try {
                if (!element.is_object() || !element.contains("id") || !BackupSql::isCount(element["id"]))
                    throw std::invalid_argument("element without an unsigned id");
                // Elements of other kinds (restores, storage initialisations)
                // are not backup jobs, whatever their number.
                const std::optional<uint64_t> jobId =
                    BackupTaskId::rowOf(BackupTaskId::Kind::BackupJob, element["id"].get<uint64_t>());
                if (!jobId)
                    continue;
                handleBackupStatus_int(conn, *server, *jobId, element, false);
            } catch (const DB::DBException&) {
                // A database failure concerns the whole run and not this element, so it ends the
                // loop. The handler below costs only the one bad element, and the others are still
                // read.
                throw;
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0,
                          "Exception while restoring backupjob status from init status message: %s",
                          std::string(e.what()).substr(0, 200).c_str());
            }
        }
    }
    startPendingWork(conn, serverId);
}

} // namespace Objects
