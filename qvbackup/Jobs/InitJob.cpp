#include "Jobs/InitJob.h"

#include "Channels/Channel.h"
#include "JobManagement.h"
#include "Util.h"

#include "libtessel/Util/Log.h"

namespace Jobs {

namespace {

void validateRequest(const nlohmann::json& request)
{
    qvbackup::Util::validateJson(request, {nlohmann::json::json_pointer("/cacheBaseDir"),
                                           nlohmann::json::json_pointer("/storage"),
                                           nlohmann::json::json_pointer("/storage/type")});
}

} // namespace

InitJob::InitJob(unsigned int id, const nlohmann::json& request) : Job(id, "init")
{
    validateRequest(request);
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] New InitJob registered with id: %lu", (unsigned long)jobId,
              (unsigned long)jobId);
    channel = makeChannel(request, [this](bool ok, std::optional<bool> p) { finished(ok, p); });
    channel->prepareInit(request["storage"]);
}

InitJob::~InitJob() = default;

bool InitJob::start()
{
    channel->startInit();
    return true;
}

void InitJob::finished(bool ok, std::optional<bool> permanent)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Init finished", (unsigned long)jobId);
    if (ok) {
        success = true;
        Job::finished = true;
        statusMsg = "OK";
    } else {
        success = false;
        Job::finished = true;
        statusMsg = channel->getError();
        permanentError = permanent;
    }
    JobManagement::done(this);
}

DeleteJob::DeleteJob(unsigned int id, const nlohmann::json& request) : Job(id, "delete")
{
    validateRequest(request);
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] New DeleteJob registered with id: %lu", (unsigned long)jobId,
              (unsigned long)jobId);
    channel = makeChannel(request, [this](bool ok, std::optional<bool> p) { finished(ok, p); });
    channel->prepareDelete(request["storage"]);
}

DeleteJob::~DeleteJob() = default;

bool DeleteJob::start()
{
    channel->startDelete();
    return true;
}

void DeleteJob::finished(bool ok, std::optional<bool> permanent)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Delete finished", (unsigned long)jobId);
    if (ok) {
        success = true;
        Job::finished = true;
        statusMsg = "OK";
    } else {
        success = false;
        Job::finished = true;
        statusMsg = channel->getError();
        permanentError = permanent;
    }
    JobManagement::done(this);
}

} // namespace Jobs
