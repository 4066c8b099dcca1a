/*
 * Restores a backup in two stages that callbacks link together. start lets the resource prepare a
 * directory and the channel extract into it; restoreFinished then hands over to the resource, and
 * destinationProcessFinished records the final outcome. A failure of the channel skips the second
 * stage. Once start has returned true, these callbacks end the job through JobManagement::done.
 */
#include "Jobs/RestoreJob.h"

#include "Channels/Channel.h"
#include "JobManagement.h"
#include "Resources/Resource.h"
#include "Util.h"

#include "libtessel/Util/Log.h"

namespace Jobs {

RestoreJob::RestoreJob(unsigned int id, const nlohmann::json& request) : Job(id, "restore")
{
    using ptr = nlohmann::json::json_pointer;
    qvbackup::Util::validateJson(request, {ptr("/cacheBaseDir"), ptr("/storage"), ptr("/target"),
                                           ptr("/storage/type"), ptr("/target/type")});
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] New RestoreJob registered with id: %lu", (unsigned long)jobId,
              (unsigned long)jobId);
    // Throws when the value is not a string, before a resource or channel is made.
    request["cacheBaseDir"].get<std::string>();
    resource = makeResource(request);
    channel = makeChannel(request, [this](bool ok, std::optional<bool> p) { restoreFinished(ok, p); });
    channel->prepareRestore(request["storage"]);
}

RestoreJob::~RestoreJob()
{
    // The channel goes first, while the resource it extracts for still exists.
    channel.reset();
    resource.reset();
}

bool RestoreJob::start()
{
    try {
        destinationPath = resource->prepare();
        channel->setRestoreStrip(resource->restoreStrip());
        channel->startRestore(destinationPath, resource->getRestoreElements());
        return true;
    } catch (const std::exception& e) {
        // An empty path means that prepare itself threw, so there is nothing to clean up. The
        // failure is told by the return value and the status fields; done is not called on this
        // way out.
        if (!destinationPath.empty())
            resource->cleanup();
        statusMsg = e.what();
        Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] Error while starting the restoreJob: %s", (unsigned long)jobId,
                  statusMsg.c_str());
        success = false;
        finished = true;
        return false;
    }
}

void RestoreJob::restoreFinished(bool ok, std::optional<bool>)
{
    if (!ok) {
        // The resource never gets to process a failed extraction; its directory is given up at
        // once.
        resource->cleanup();
        statusMsg = channel->getError();
        Log::logf(Log::ERR, 0, nullptr, 0, "[%lu] %s", (unsigned long)jobId, statusMsg.c_str());
        success = false;
        finished = true;
        JobManagement::done(this);
        return;
    }
    // For plain files this callback runs before startProcess returns, for a database import only
    // after the child processes have ended.
    resource->startProcess([this](bool done, const std::list<std::string>&) { destinationProcessFinished(done); });
}

void RestoreJob::destinationProcessFinished(bool ok)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Restore finished", (unsigned long)jobId);
    resource->cleanup();
    success = ok;
    finished = true;
    // The channel has succeeded by now, so the error can only be the resource's.
    statusMsg = ok ? std::string("OK") : resource->getError();
    JobManagement::done(this);
}

RestoreJob::operator nlohmann::json() const
{
    nlohmann::json record = Job::operator nlohmann::json();
    if (finished && success && restoreSize)
        record["restoreSize"] = *restoreSize;
    return record;
}

} // namespace Jobs
