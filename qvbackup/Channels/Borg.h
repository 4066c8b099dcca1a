#pragma once
// The channel that runs borg: init, create, extract and delete, locally or
// over SSH, as the storage's local user.

#include "Channels/Channel.h"
#include "BoundedOutput.h"
#include "Channels/RepoChannelBase.h"

#include <memory>
#include <string_view>

namespace qvbackup {
class Process;
}

namespace Channels {

class Borg : public Channel, public RepoChannelBase {
public:
    Borg(std::string cacheBaseDirectory, unsigned long jobId, std::string name, Finished finished);
    ~Borg() override;

    void prepareInit(const nlohmann::json& storage) override;
    void startInit() override;
    void prepareBackup(const nlohmann::json& storage) override;
    void startBackup(const std::string& directory, const std::list<std::string>& paths) override;
    void prepareRestore(const nlohmann::json& storage) override;
    void startRestore(const std::string& directory, const std::list<std::string>& paths) override;
    void prepareDelete(const nlohmann::json& storage) override;
    void startDelete() override;
    const std::string& getName() const override { return repoName; }
    std::optional<uint64_t> getArchiveSize() const override { return archiveSize; }
    std::optional<uint64_t> getDataSize() const override { return dataSize; }

    // Borg's standard error less its usage message, as lines.
    static std::list<std::string> removeUsage(const std::string& text);
    // What a failed run's standard error (borg's --log-json lines, or plain
    // text) says, one message a line, for the job's detail: its errors and
    // the remote side's warnings, a traceback reduced to its exception.
    static std::string reportedErrors(const std::string& err, bool remoteRepository);
    // A line of borg's progress report (--progress with --log-json), which
    // shows that borg is working and says nothing worth keeping.
    static bool isProgressLine(std::string_view line);

private:
    void prepare(const nlohmann::json& storage);
    void execBorg(const std::string& command, const std::string& directory, const std::list<std::string>& paths);
    void processExit(int exitCode, int signal);
    void processTimeout();
    void parseOutput();
    void readErrors(qvbackup::Process& p);
    // Moves a restore's staged tree into place; false (with the error set)
    // when something stayed behind.
    bool finishRestore();

    std::unique_ptr<qvbackup::Process> process;
    qvbackup::BoundedOutput errors{qvbackup::kToolErrorHead, qvbackup::kToolErrorTail};
    std::optional<uint64_t> archiveSize;
    std::optional<uint64_t> dataSize;
    int localUid = -1;
    int localGid = -1;
    bool backup = false;
    bool reported = false;
    std::string partialLine;
    std::string borgBaseDir;
    std::string cacheBaseDir;
    // A restore: the empty directory borg extracts into, and the live
    // directory it then goes to (StagedRestore).
    std::string stagingDir;
    std::string restoreTarget;
};

} // namespace Channels
