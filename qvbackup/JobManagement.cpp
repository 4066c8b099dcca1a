#include "JobManagement.h"

#include "ClientChild.h"
#include "Jobs/BackupJob.h"
#include "Jobs/InitJob.h"
#include "Jobs/RestoreJob.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

std::list<std::unique_ptr<Jobs::Job>> JobManagement::_jobs;
std::list<std::unique_ptr<Jobs::Job>> JobManagement::_finishedJobs;
std::unique_ptr<EventWatcherAsync> JobManagement::_cleanupWatcher;

void JobManagement::init()
{
    _cleanupWatcher.reset(ClientChild::loop->watchAsync([] { _finishedJobs.clear(); }, false));
}

void JobManagement::cleanup()
{
    _cleanupWatcher.reset();
}

void JobManagement::destroyAll()
{
    _jobs.clear();
    _finishedJobs.clear();
}

void JobManagement::sendStatus(Jobs::Job& job)
{
    QvcpPacket packet("backup." + job.getQvcpType() + ".status", static_cast<nlohmann::json>(job));
    packet.setFormat(QvcpPacket::Json);
    packet.setTaskId(static_cast<unsigned>(job.id()));
    if (ClientChild::client)
        ClientChild::client->send(packet, true);
}

void JobManagement::done(Jobs::Job* job)
{
    Log::logf(Log::INFO, 0, nullptr, 0, "Job finished %lu", static_cast<unsigned long>(job->id()));
    sendStatus(*job);
    for (auto it = _jobs.begin(); it != _jobs.end(); ++it) {
        if (it->get() != job)
            continue;
        std::string key = job->repositoryKey();
        _finishedJobs.splice(_finishedJobs.end(), _jobs, it);
        if (_cleanupWatcher)
            _cleanupWatcher->trigger();
        // The next job that waited for this repository.
        if (!key.empty()) {
            for (auto w = _jobs.begin(); w != _jobs.end(); ++w) {
                if ((*w)->isWaiting() && (*w)->repositoryKey() == key) {
                    Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Repository free, starting job",
                              static_cast<unsigned long>((*w)->id()));
                    startJob(w, nullptr, "Error starting job %lu: %s");
                    break;
                }
            }
        }
        return;
    }
}

void JobManagement::startJob(std::list<std::unique_ptr<Jobs::Job>>::iterator it, QvcpRequest* request,
                             const char* errorText)
{
    Jobs::Job& job = **it;
    job.setWaiting(false);
    bool started;
    try {
        started = job.start();
    } catch (const std::exception& e) {
        // A job that never began must not stay in the table: it would never
        // end, and a graceful stop would wait for it for good.
        job.fail(e.what());
        started = false;
    }
    if (started) {
        if (request && job.isRunning())
            request->answer(QvcpPacket(*request, static_cast<nlohmann::json>(job), ".status"));
        return;
    }
    Log::logf(Log::ERR, 0, nullptr, 0, errorText, static_cast<unsigned long>(job.id()), job.getStatusMsg().c_str());
    if (request)
        request->answer(QvcpPacket(*request, static_cast<nlohmann::json>(job), ".status"));
    else
        sendStatus(job);
    std::string key = job.repositoryKey();
    _jobs.erase(it);
    if (!key.empty()) {
        for (auto w = _jobs.begin(); w != _jobs.end(); ++w) {
            if ((*w)->isWaiting() && (*w)->repositoryKey() == key) {
                startJob(w, nullptr, errorText);
                break;
            }
        }
    }
}

void JobManagement::add(QvcpRequest& request, std::unique_ptr<Jobs::Job> job, const char* errorText)
{
    std::string key = job->repositoryKey();
    bool busy = false;
    if (!key.empty()) {
        for (const auto& other : _jobs)
            busy = busy || (other->repositoryKey() == key);
    }
    _jobs.push_back(std::move(job));
    auto it = std::prev(_jobs.end());
    if (busy) {
        (*it)->setWaiting(true);
        Log::logf(Log::INFO, 0, nullptr, 0, "[%lu] Repository busy with another job, waiting",
                  static_cast<unsigned long>((*it)->id()));
        request.answer(QvcpPacket(request, static_cast<nlohmann::json>(**it), ".status"));
        return;
    }
    startJob(it, &request, errorText);
}

void JobManagement::newInitJob(QvcpRequest& request, nlohmann::json& data)
{
    add(request, std::make_unique<Jobs::InitJob>(request.getTaskId(), data), "Error starting init job %lu: %s");
}

void JobManagement::newBackupJob(QvcpRequest& request, nlohmann::json& data)
{
    add(request, std::make_unique<Jobs::BackupJob>(request.getTaskId(), data), "Error starting backup job %lu: %s");
}

void JobManagement::newDeleteJob(QvcpRequest& request, nlohmann::json& data)
{
    add(request, std::make_unique<Jobs::DeleteJob>(request.getTaskId(), data), "Error starting delete job %lu: %s");
}

void JobManagement::newRestoreJob(QvcpRequest& request, nlohmann::json& data)
{
    add(request, std::make_unique<Jobs::RestoreJob>(request.getTaskId(), data),
        "Error starting restore job %lu: %s");
}
