#pragma once
// A job of the backup daemon: one backup, restore, init or delete request,
// with its outcome and the status record that reports it to the panel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Channels {
class Channel;
}
namespace Resources {
class Resource;
}

namespace Jobs {

class Job {
public:
    Job(unsigned int id, std::string qvcpType);
    virtual ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    uint64_t id() const { return jobId; }
    virtual bool start() = 0;
    virtual operator nlohmann::json() const;
    virtual const std::string& getStatusMsg() const { return statusMsg; }
    virtual const std::string& getQvcpType() const { return qvcpType; }
    virtual bool isRunning() const { return !finished; }

    // Jobs on one repository wait for each other: this names the
    // repository (empty: no waiting).
    const std::string& repositoryKey() const { return _repositoryKey; }
    bool isWaiting() const { return _waiting; }
    void setWaiting(bool waiting) { _waiting = waiting; }
    // Ends a job that never began.
    void fail(const std::string& message);

protected:
    // The request's "cacheBaseDir", "storage"/"type" and "storage" give the
    // channel; the callback gets the channel's outcome.
    std::unique_ptr<Channels::Channel> makeChannel(const nlohmann::json& request,
        std::function<void(bool, std::optional<bool>)> finished);
    std::unique_ptr<Resources::Resource> makeResource(const nlohmann::json& request);

    uint64_t jobId;
    bool success = false;
    bool finished = false;
    std::optional<bool> permanentError;
    std::string statusMsg;
    std::string qvcpType;

private:
    std::string _repositoryKey;
    bool _waiting = false;
};

} // namespace Jobs
