#pragma once
// The channel that writes tar archives through a local or FTPS transport.
// Not part of this build: every operation is refused.

#include "Channels/Channel.h"

namespace Channels {

class Tar : public Channel {
public:
    Tar(unsigned long jobId, std::string name, Finished finished) : Channel(jobId, std::move(name), std::move(finished))
    {
    }

    void prepareInit(const nlohmann::json&) override { refuse(); }
    void startInit() override { refuse(); }
    void prepareBackup(const nlohmann::json&) override { refuse(); }
    void startBackup(const std::string&, const std::list<std::string>&) override { refuse(); }
    void prepareRestore(const nlohmann::json&) override { refuse(); }
    void startRestore(const std::string&, const std::list<std::string>&) override { refuse(); }
    void prepareDelete(const nlohmann::json&) override { refuse(); }
    void startDelete() override { refuse(); }
    const std::string& getName() const override { return _archiveName; }
    std::optional<uint64_t> getArchiveSize() const override { return std::nullopt; }
    std::optional<uint64_t> getDataSize() const override { return std::nullopt; }

private:
    [[noreturn]] static void refuse();
    std::string _archiveName;
};

} // namespace Channels
