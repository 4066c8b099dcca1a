#pragma once
// A restore request: the channel extracts the selected elements into the
// resource's directory, then the resource takes in what arrived.

#include "Jobs/Job.h"

namespace Jobs {

class RestoreJob : public Job {
public:
    RestoreJob(unsigned int id, const nlohmann::json& request);
    ~RestoreJob() override;
    bool start() override;
    operator nlohmann::json() const override;

    void restoreFinished(bool ok, std::optional<bool> permanentError);
    void destinationProcessFinished(bool ok);

private:
    std::unique_ptr<Resources::Resource> resource;
    std::unique_ptr<Channels::Channel> channel;
    std::string destinationPath;
    std::optional<uint64_t> restoreSize;
};

} // namespace Jobs
