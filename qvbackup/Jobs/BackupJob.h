#pragma once
// A backup request: the resource readies its source (a directory and the
// elements in it), the channel stores them as one backup.

#include "Jobs/Job.h"

#include <list>

namespace Jobs {

class BackupJob : public Job {
public:
    BackupJob(unsigned int id, const nlohmann::json& request);
    ~BackupJob() override;
    bool start() override;
    operator nlohmann::json() const override;

    void sourceProcessFinished(bool ok, const std::list<std::string>& elements);
    void backupFinished(bool ok, std::optional<bool> permanentError);

private:
    std::unique_ptr<Resources::Resource> resource;
    std::unique_ptr<Channels::Channel> channel;
    std::string sourcePath;
    std::list<std::string> elements;
};

} // namespace Jobs
