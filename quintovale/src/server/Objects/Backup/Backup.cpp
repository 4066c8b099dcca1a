#include "server/Objects/Backup/Backup.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

uint64_t Backup::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT COUNT(*) AS BACKUPCOUNT FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("BACKUPCOUNT") : 0;
}

bool Backup::deleteByAccountId(DB::Connection& conn, uint64_t contractId)
{
    return nothingLeftToDelete(countByAccount(conn, contractId), "backup jobs", contractId);
}

void Backup::deleteByStorageId(DB::Connection& conn, uint64_t storageId, bool)
{
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT COUNT(*) AS JOBS FROM BACKUPJOBS WHERE BJ_STORAGEID=:1 AND BJ_DELETE=0"));
    s->bindUInt64(&storageId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (row && row->uint64("JOBS") != 0)
        notInBuild("Backup::deleteByStorageId");
}

namespace {

std::string textOf(DB::Row* row, const char* column)
{
    return row->isNull(column) ? std::string() : std::string(row->string(column));
}

std::string timeOf(DB::Row* row, const char* column)
{
    if (row->isNull(column))
        return std::string();
    Date d(row->datetime(column));
    return d.empty() ? std::string() : d.format(Date::FMT_RFC3339);
}

} // namespace

Backup::Backup(DB::Row* row, std::string language) : _language(std::move(language))
{
    _id = row->uint64("BJ_ID");
    _type = row->uint32("BJ_TYPE");
    _objectName = textOf(row, "BJ_OBJECTNAME");
    _storageId = row->isNull("BJ_STORAGEID") ? 0 : row->uint64("BJ_STORAGEID");
    _status = row->uint32("BJ_STATUS");
    _deleting = row->uint32("BJ_DELETE") == 1;
    _started = timeOf(row, "BJ_STARTED");
    _finished = timeOf(row, "BJ_FINISHED");
    _message = textOf(row, "BJ_MESSAGE");
    _dataSize = row->isNull("BJ_DATASIZE") ? 0 : row->int64("BJ_DATASIZE");
    _archiveSize = row->isNull("BJ_ARCHIVESIZE") ? 0 : row->int64("BJ_ARCHIVESIZE");
}

Backup::operator nlohmann::json() const
{
    static const char* const typeTexts[] = {nullptr, "web", "mail", "db"};
    const char* status = nullptr;
    switch (_status) {
    case 0: status = "none"; break;
    case 1: status = "submitted"; break;
    case 2: status = "preparing dependencies"; break;
    case 3: status = "dependencies prepared"; break;
    case 5: status = "running"; break;
    case 6: status = "finished"; break;
    case 8: status = "error"; break;
    case 10: status = "canceled"; break;
    default: break;
    }
    // A stored type or state without a text is a damaged row, not a job to
    // show with a made-up name.
    if (_type < 1 || _type > 3 || (!status && !_deleting))
        throw std::out_of_range("backup job " + std::to_string(_id) + ": unknown type or state");
    nlohmann::json j{{"id", _id},
                     {"objectName", _objectName},
                     {"archiveSize", _archiveSize},
                     {"size", _dataSize},
                     {"type", typeTexts[_type]},
                     {"status", _deleting ? "deleting" : status}};
    if (!_started.empty())
        j["started"] = _started;
    if (!_finished.empty())
        j["finished"] = _finished;
    if (!_message.empty())
        j["statusMsg"] = _message;
    if (_storageId != 0)
        j["storage"] = _storageId;
    return j;
}

std::list<Backup> Backup::getListByObject(DB::Connection& conn, types type, uint64_t objectId)
{
    std::unique_ptr<DB::Statement> s(conn.prepare(
        "SELECT BJ_ID, BJ_TYPE, BJ_OBJECTID, BJ_OBJECTNAME, BJ_PLANID, BJ_STORAGEID, BJ_STATUS, BJ_DELETE, BJ_STARTED, "
        "BJ_FINISHED, BJ_MESSAGE, BJ_DATASIZE, BJ_ARCHIVESIZE FROM BACKUPJOBS WHERE BJ_TYPE=:1 AND BJ_OBJECTID=:2 "
        "ORDER BY BJ_CREATED DESC, BJ_ID DESC"));
    uint32_t kind = type;
    s->bindUInt32(&kind);
    s->bindUInt64(&objectId);
    s->execute();
    std::list<Backup> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, "en");
    return out;
}

} // namespace Objects
