#include "server/Objects/Backup/BackupServer.h"

#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"

#include <limits>
#include <strings.h>

namespace Objects {

namespace {

std::string serviceText(DB::Row* row, const char* column)
{
    if (row->isNull(column))
        return std::string();
    const char* v = row->string(column);
    return v ? v : "";
}

// A program counts as found only as a boolean true; its version texts only
// when found and given as strings that fit their columns (a longer text is
// no version the panel can store or show).
struct ReportedProgram {
    bool found = false;
    std::string version, packageVersion;
};

std::string reportedVersion(const nlohmann::json& element, const char* key, size_t limit)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return std::string();
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > limit) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(backup): '%s' of %zu bytes refused", key, text.size());
        return std::string();
    }
    return ServiceRoles::statusMessage(text);
}

ReportedProgram reportedProgram(const nlohmann::json& element, const char* program)
{
    ReportedProgram r;
    auto it = element.find(program);
    r.found = it != element.end() && it->is_boolean() && it->get<bool>();
    if (r.found) {
        const std::string name = program;
        r.version = reportedVersion(element, (name + "_version").c_str(), 10);
        r.packageVersion = reportedVersion(element, (name + "_pkg_version").c_str(), 50);
    }
    return r;
}

const char* serviceOrNull(const std::string& text)
{
    return text.empty() ? nullptr : text.c_str();
}

} // namespace

void BackupServer::declare()
{
    const char* const invalid = "Invalid input";
    _rules = {
        {"ioNice", TYPE_INT, "BS_IO_NICE", 0, invalid, &_ioNice, &BackupServer::ioNice, FormCheck::range(0, 7), {}},
        {"managed", TYPE_BOOL, "BS_MANAGED", 0, invalid, &_managed, &BackupServer::managed, FormCheck::none(), {}},
        {"nice", TYPE_INT, "BS_NICE", 0, invalid, &_nice, &BackupServer::nice, FormCheck::range(-20, 19), {}},
        {"parallel", TYPE_UINT, "BS_PARALLEL", 0, invalid, &_parallel, &BackupServer::parallel,
         FormCheck::urange(1, 20), {}},
        {"defaultStorage", TYPE_UINT, "BS_STORAGEID", 0, invalid, &_defaultStorage, &BackupServer::defaultStorage,
         FormCheck::urange(0, std::numeric_limits<uint64_t>::max()), {}},
    };
}

BackupServer::BackupServer(Server& server, DB::Connection& conn, const std::string& language)
    : DbObject(_rules, language), _server(server)
{
    declare();
    const uint64_t serverId = _server.getId();
    auto st = conn.prepare("SELECT * FROM BACKUPSVC WHERE BS_SERVERID=:1");
    st->bindUInt64(&serverId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        return;
    setValues(row, "");
    _id = row->uint64("BS_ID");
    if (row->uint32("BS_BORG_FOUND") != 0)
        _software["borg"] = {serviceText(row, "BS_BORG_PKGVERSION"), serviceText(row, "BS_BORG_VERSION")};
    if (row->uint32("BS_RESTIC_FOUND") != 0)
        _software["restic"] = {serviceText(row, "BS_RESTIC_PKGVERSION"), serviceText(row, "BS_RESTIC_VERSION")};
    _defaultStorage = row->isNull("BS_STORAGEID") ? 0 : row->uint64("BS_STORAGEID");
}

BackupServer::~BackupServer() = default;

bool BackupServer::managed(bool value)
{
    if (value != _managed) {
        setModified("managed");
        _managed = value;
    }
    return true;
}

bool BackupServer::defaultStorage(uint64_t value) { return set("defaultStorage", {}, _defaultStorage, value); }
bool BackupServer::parallel(uint64_t value) { return set("parallel", {}, _parallel, value); }
bool BackupServer::nice(int64_t value) { return set("nice", {}, _nice, value); }
bool BackupServer::ioNice(int64_t value) { return set("ioNice", {}, _ioNice, value); }

void BackupServer::edit(const nlohmann::json& body)
{
    if (body.is_object() && body.contains("managed")) {
        const bool wanted = body["managed"].get<bool>();
        if (_managed && !wanted)
            throw InputException(tr("Disabling of this service not possible."));
        if (!_managed && wanted)
            _switchOn = true;
    }
    fromJson(body, 0);
}

void BackupServer::save(DB::Connection& conn, UserInfo& user)
{
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(conn, user);
    AgentOutbox::offer(tx, conn, _server.getId(), [lang = language](Server& server, DB::Connection& db) {
        BackupServer(server, db, lang).updateConfig(db);
    });
    tx.commit();
}

void BackupServer::store(DB::Connection& conn, UserInfo& user)
{
    if (_switchOn && !_server.isConnected())
        throw NotAvailableException(tr("Server not connected"));
    if (!_managed)
        setError("managed", std::vector<const char*>{}, "Service not enabled");
    if (isModified("defaultStorage")) {
        const BackupStorage storage(conn, user, _defaultStorage);
        if (storage.getStatus() != BackupStorage::STATUS_OK)
            setError("defaultStorage", std::vector<const char*>{}, tr("must be successfully initialized"));
    }
    throwOnError();

    const std::string hostId = _server.getHostId();
    if (_id != 0) {
        updateRecord(conn, "BACKUPSVC", "BS_ID", _id, {}, false);
        Log::log(Log::INFO, 0, nullptr, 0, "Updated backup service settings for server " + hostId);
    } else {
        // Every rule column with its current value; "no default storage"
        // is NULL, which the foreign key and the default-storage rule of
        // the initialisation answer expect, not 0.
        ExtraValues extra;
        extra["BS_SERVERID"] = std::to_string(_server.getId());
        if (_defaultStorage == 0)
            extra["BS_STORAGEID"] = static_cast<const char*>(nullptr);
        _id = addRecord(conn, "BACKUPSVC", extra, true, false);
        Log::log(Log::INFO, 0, nullptr, 0, "Created backup service settings for server " + hostId);
    }
    if (_switchOn) {
        watchService(_server);
        _switchOn = false;
    }
}

void BackupServer::updateConfig(DB::Connection&)
{
    AgentOutbox::send(_server, QvcpPacket("QV.backup.install", 1));
}

BackupServer::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (_managed) {
        out["services"] = _server.getServiceStatusJson(Server::ServiceStatus::BACKUP, language);
        nlohmann::json software = nlohmann::json::array();
        for (const auto& [name, s] : _software) {
            nlohmann::json entry = {{"name", name}};
            if (!s.packageVersion.empty())
                entry["packageVersion"] = s.packageVersion;
            if (!s.version.empty())
                entry["version"] = s.version;
            software.push_back(std::move(entry));
        }
        out["software"] = std::move(software);
    } else {
        for (const char* key : {"defaultStorage", "ioNice", "nice", "parallel"})
            out.erase(key);
    }
    return out;
}

void BackupServer::watchService(Server& server)
{
    auto service = server.addService(Server::ServiceStatus::BACKUP, "qvbackup", "qvbackup", "qvbackup",
                                     "Create, restore and manage backups",
                                     "Backups can't be created, restored or deleted.", "cloud-sync-outline");
    service->watch(&server);
}

void BackupServer::parseSysinfo(Server& server, DB::Connection& conn, const nlohmann::json& value)
{
    if (!value.is_array())
        throw std::runtime_error("SYSINFO(backup): array expected");
    const uint64_t serverId = server.getId();
    for (const nlohmann::json& element : value) {
        if (!element.is_object())
            continue;
        auto type = element.find("type");
        if (type == element.end() || !type->is_string() ||
            strcasecmp(type->get_ref<const std::string&>().c_str(), "backup") != 0)
            continue;
        const ReportedProgram borg = reportedProgram(element, "borg");
        const ReportedProgram restic = reportedProgram(element, "restic");
        const bool mysqldump = reportedProgram(element, "mysqldump").found;

        bool exists = false, managed = false;
        {
            auto st = conn.prepare("SELECT * FROM BACKUPSVC WHERE BS_SERVERID = :1");
            st->bindUInt64(&serverId);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                managed = row->uint32("BS_MANAGED") != 0;
            }
        }
        // Placeholders in the order they appear; the found flags and the
        // mysqldump flag are literals.
        std::vector<const std::string*> texts;
        int next = 1;
        if (exists) {
            std::string sql = "UPDATE BACKUPSVC SET ";
            auto program = [&](const char* prefix, const ReportedProgram& r) {
                const std::string p = prefix;
                if (r.found) {
                    sql += p + "_FOUND=1, " + p + "_VERSION=:" + std::to_string(next) + ", " + p +
                           "_PKGVERSION=:" + std::to_string(next + 1) + ", ";
                    next += 2;
                    texts.push_back(&r.version);
                    texts.push_back(&r.packageVersion);
                } else {
                    sql += p + "_FOUND=0, " + p + "_VERSION=NULL, " + p + "_PKGVERSION=NULL, ";
                }
            };
            program("BS_BORG", borg);
            program("BS_RESTIC", restic);
            sql += std::string("BS_MYSQLDUMP_FOUND=") + (mysqldump ? "1" : "0") +
                   " WHERE BS_SERVERID=:" + std::to_string(next);
            auto st = conn.prepare(sql.c_str());
            for (const std::string* text : texts)
                st->bindString(serviceOrNull(*text));
            st->bindUInt64(&serverId);
            st->execute();
        } else {
            std::string columns = "BS_SERVERID, BS_MANAGED", values = ":1, 0";
            next = 2;
            auto program = [&](const char* prefix, const ReportedProgram& r) {
                const std::string p = prefix;
                columns += ", " + p + "_FOUND";
                values += r.found ? ", 1" : ", 0";
                if (r.found) {
                    columns += ", " + p + "_VERSION, " + p + "_PKGVERSION";
                    values += ", :" + std::to_string(next) + ", :" + std::to_string(next + 1);
                    next += 2;
                    texts.push_back(&r.version);
                    texts.push_back(&r.packageVersion);
                }
            };
            program("BS_BORG", borg);
            program("BS_RESTIC", restic);
            columns += ", BS_MYSQLDUMP_FOUND";
            values += mysqldump ? ", 1" : ", 0";
            auto st = conn.prepare(("INSERT INTO BACKUPSVC (" + columns + ") VALUES (" + values + ")").c_str());
            st->bindUInt64(&serverId);
            for (const std::string* text : texts)
                st->bindString(serviceOrNull(*text));
            st->execute();
        }
        if (managed)
            watchService(server);
    }
}

bool BackupServer::canStartBackupRestore(Server& server, DB::Connection& conn, unsigned long* freeSlots)
{
    const uint64_t serverId = server.getId();
    bool hasCount = false;
    uint64_t running = 0;
    {
        // A job counts for the server whose daemon carries it out: the
        // contract's server of the job's kind. Counting by the storage's
        // server left every job on a global storage out of every limit.
        auto st = conn.prepare(
            "SELECT BS_ID, (SELECT COUNT(*) FROM BACKUPJOBS, HOSTINGCONTRACTS WHERE BJ_CONTRACTID=HC_ID AND "
            "BJ_STATUS NOT IN (0, 2, 3, 6, 8, 10) AND ((BJ_TYPE=1 AND HC_SERVERID=:1) OR (BJ_TYPE=2 AND "
            "HC_MAILSERVERID=:1) OR (BJ_TYPE=3 AND HC_DBSERVERID=:1))) + (SELECT COUNT(*) FROM RESTOREJOBS, "
            "BACKUPJOBS, HOSTINGCONTRACTS WHERE RJ_BACKUPJOBID=BJ_ID AND BJ_CONTRACTID=HC_ID AND RJ_STATUS IN (3, 4, "
            "5) AND ((RJ_TYPE=1 AND HC_SERVERID=:1) OR (RJ_TYPE=2 AND HC_MAILSERVERID=:1) OR (RJ_TYPE=3 AND "
            "HC_DBSERVERID=:1))) AS RUNCOUNT FROM BACKUPSVC WHERE BS_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            hasCount = !row->isNull("RUNCOUNT");
            running = row->uint64("RUNCOUNT");
        }
    }
    if (!hasCount) {
        Log::log(Log::ERR, 0, nullptr, 0, "No db result for backup RUNCOUNT");
        return false;
    }
    if (!server.isQvServiceConnected("backup")) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Backupservice (on server '%s') not connected -> try again",
                  server.getHostId().c_str());
        return false;
    }
    const BackupServer settings(server, conn, "en");
    if (running >= settings._parallel) {
        Log::logf(Log::INFO, 0, nullptr, 0, "Already running %lu/%lu BackupJobs -> try again",
                  static_cast<unsigned long>(running), static_cast<unsigned long>(settings._parallel));
        return false;
    }
    if (freeSlots)
        *freeSlots = static_cast<unsigned long>(settings._parallel - running);
    return true;
}

void BackupServer::handleConnected(QvcpRequest& request, nlohmann::json&)
{
    Server::Ptr server = Server::get(request);
    server->qvServiceConnected("backup", true);
    DB::Connection conn = DbPool::getConnection();
    Backup::cancelAutomated(conn, server->getId(), "qvbackup service not connected");
}

void BackupServer::handleDisconnected(QvcpRequest& request, nlohmann::json&)
{
    Server::get(request)->qvServiceConnected("backup", false);
}

void BackupServer::handleInstallStatus(QvcpRequest& request, nlohmann::json& data)
{
    // One row per server and no revision column: an answer that names a
    // service or a revision settles that row all the same.
    nlohmann::json answer = data;
    if (answer.is_object()) {
        answer.erase("server");
        answer.erase("revision");
    }
    ServiceRoles::handleConfigureStatus("BACKUPSVC", "BS", 3, 4, request, answer);
}

BackupServer::BackupServer(DescribeRules) : DbObject(_rules, "en"), _server(Server::rulesProbe())
{
    declare();
}

} // namespace Objects
