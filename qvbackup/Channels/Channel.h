#pragma once
// The storage side of a job: one outside program (borg, restic or tar) run
// for one operation, reported once through the finished callback.

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Channels {

class Channel {
public:
    using Finished = std::function<void(bool, std::optional<bool>)>;

    Channel(unsigned long jobId, std::string name, Finished finished)
        : jobId(jobId), name(std::move(name)), finished(std::move(finished))
    {
    }
    virtual ~Channel() = default;

    virtual void prepareInit(const nlohmann::json& storage) = 0;
    virtual void startInit() = 0;
    virtual void prepareBackup(const nlohmann::json& storage) = 0;
    virtual void startBackup(const std::string& directory, const std::list<std::string>& paths) = 0;
    virtual void prepareRestore(const nlohmann::json& storage) = 0;
    virtual void startRestore(const std::string& directory, const std::list<std::string>& paths) = 0;
    virtual void prepareDelete(const nlohmann::json& storage) = 0;
    virtual void startDelete() = 0;
    virtual const std::string& getName() const = 0;
    virtual const std::string& getError() const { return error; }
    virtual std::optional<uint64_t> getArchiveSize() const = 0;
    virtual std::optional<uint64_t> getDataSize() const = 0;
    // Set before startRestore: the leading components of the members that
    // the restore drops (see Resources::Resource::restoreStrip).
    void setRestoreStrip(unsigned components) { strip = components; }

protected:
    unsigned long jobId;
    std::string name;
    Finished finished;
    std::string error;
    unsigned strip = 0;
};

} // namespace Channels
