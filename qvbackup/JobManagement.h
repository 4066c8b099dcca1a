#pragma once
// The worker's job table. A request becomes a job whose id is the request's
// task id; the job stays in the table until it reports its end, then its
// final status is sent to the agent and it is destroyed on a later loop
// iteration. Jobs on the same repository run one after the other: the
// later one waits, reported as running, until the earlier one has ended.
//
// Threading: the loop thread only.

#include <list>
#include <memory>

#include <nlohmann/json_fwd.hpp>

class EventWatcherAsync;
class QvcpRequest;

namespace Jobs {
class Job;
}

class JobManagement {
public:
    JobManagement() = delete;

    static void init();
    static void cleanup();
    // Destroys every job, running or not (an immediate stop).
    static void destroyAll();
    static bool hasOpenJobs() { return !_jobs.empty(); }
    static std::list<std::unique_ptr<Jobs::Job>>& getJobs() { return _jobs; }
    static void done(Jobs::Job* job);

    static void newInitJob(QvcpRequest& request, nlohmann::json& data);
    static void newBackupJob(QvcpRequest& request, nlohmann::json& data);
    static void newDeleteJob(QvcpRequest& request, nlohmann::json& data);
    static void newRestoreJob(QvcpRequest& request, nlohmann::json& data);

private:
    static void add(QvcpRequest& request, std::unique_ptr<Jobs::Job> job, const char* errorText);
    // Starts a job; request is null for a job that waited for its
    // repository (its request was answered already).
    static void startJob(std::list<std::unique_ptr<Jobs::Job>>::iterator it, QvcpRequest* request,
                         const char* errorText);
    static void sendStatus(Jobs::Job& job);

    static std::list<std::unique_ptr<Jobs::Job>> _jobs;
    static std::list<std::unique_ptr<Jobs::Job>> _finishedJobs;
    static std::unique_ptr<EventWatcherAsync> _cleanupWatcher;
};
