#include "Jobs/BackupJob.h"

#include "Args.h"
#include "Channels/Channel.h"
#include "JobManagement.h"
#include "Resources/Resource.h"
#include "Util.h"

#include "libtessel/Util/Log.h"

namespace Jobs {

BackupJob::BackupJob(unsigned int id, const nlohmann::json& request) : Job(id, "backup")
{
    using ptr = nlohmann::json::json_pointer;
    qvbackup::Util::validateJson(request, {ptr("/cacheBaseDir"), ptr("/storage"), ptr("/target"),
                                           ptr("/storage/type"), ptr("/target/type")});
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] New BackupJob registered with id: %lu", (unsigned long)jobId,
              (unsigned long)jobId);
    if (Args::isDebug()) {
        nlohmann::json copy = request;
        copy["storage"]["auth"] = "~~REDACTED~~";
        copy["storage"]["password"] = "~~REDACTED~~";
        nlohmann::json& databases = copy["target"]["databases"];
        if (databases.is_array()) {
            for (auto& db : databases)
                if (db.is_object())
                    db["password"] = "~~REDACTED~~";
        }
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] config: %s", (unsigned long)jobId,
                  copy.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
    request["cacheBaseDir"].get<std::string>();
    resource = makeResource(request);
    channel = makeChannel(request, [this](bool ok, std::optional<bool> p) { backupFinished(ok, p); });
    channel->prepareBackup(request["storage"]);
}

BackupJob::~BackupJob()
{
    // The channel first: it ends its child before the resource's files go.
    channel.reset();
    resource.reset();
}

bool BackupJob::start()
{
    try {
        sourcePath = resource->prepare();
        resource->startProcess(
            [this](bool ok, const std::list<std::string>& list) { sourceProcessFinished(ok, list); });
        return true;
    } catch (const std::exception& e) {
        if (!sourcePath.empty())
            resource->cleanup();
        statusMsg = e.what();
        Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Error while starting the backupJob: %s", (unsigned long)jobId,
                  statusMsg.c_str());
        success = false;
        finished = true;
        return false;
    }
}

void BackupJob::sourceProcessFinished(bool ok, const std::list<std::string>& list)
{
    if (ok) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Processing of Backup Source finished", (unsigned long)jobId);
        elements = list;
        channel->startBackup(sourcePath, elements);
        return;
    }
    Log::logf(Log::DEBUG, 0, nullptr, 0, "[%lu] Processing of Backup Source failed", (unsigned long)jobId);
    resource->cleanup();
    statusMsg = resource->getError();
    success = false;
    finished = true;
    JobManagement::done(this);
}

void BackupJob::backupFinished(bool ok, std::optional<bool> permanent)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Backup finished", (unsigned long)jobId);
    resource->cleanup();
    if (ok) {
        success = true;
        finished = true;
        statusMsg = "OK";
    } else {
        success = false;
        finished = true;
        statusMsg = channel->getError();
        permanentError = permanent;
    }
    JobManagement::done(this);
}

BackupJob::operator nlohmann::json() const
{
    nlohmann::json record = Job::operator nlohmann::json();
    record["name"] = channel ? channel->getName() : std::string();
    if (finished && success && channel) {
        if (auto size = channel->getArchiveSize())
            record["archiveSize"] = *size;
        if (auto size = channel->getDataSize())
            record["dataSize"] = *size;
    }
    return record;
}

} // namespace Jobs
