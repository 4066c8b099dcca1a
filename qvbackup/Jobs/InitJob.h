#pragma once
// The init and delete jobs: the channel alone prepares the storage for later
// backups, or removes the backup that the storage object names.

#include "Jobs/Job.h"

namespace Jobs {

class InitJob : public Job {
public:
    InitJob(unsigned int id, const nlohmann::json& request);
    ~InitJob() override;
    bool start() override;
    void finished(bool ok, std::optional<bool> permanentError);

private:
    std::unique_ptr<Channels::Channel> channel;
};

class DeleteJob : public Job {
public:
    DeleteJob(unsigned int id, const nlohmann::json& request);
    ~DeleteJob() override;
    bool start() override;
    void finished(bool ok, std::optional<bool> permanentError);

private:
    std::unique_ptr<Channels::Channel> channel;
};

} // namespace Jobs
