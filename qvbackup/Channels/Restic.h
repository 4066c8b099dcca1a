#pragma once
// The channel that runs restic (0.9.5 or newer, checked once per worker):
// init, backup, restore and forget, on a local or SFTP repository, as the
// storage's local user.

#include "Channels/Channel.h"
#include "BoundedOutput.h"
#include "Channels/RepoChannelBase.h"

#include <memory>
#include <vector>

namespace qvbackup {
class Process;
}

namespace Channels {

class Restic : public Channel, public RepoChannelBase {
public:
    // The restic cache of each local user lies below cacheBaseDirectory.
    Restic(std::string cacheBaseDirectory, unsigned long jobId, std::string name, Finished finished);
    ~Restic() override;

    void prepareInit(const nlohmann::json& storage) override { prepare(storage); }
    void startInit() override;
    void prepareBackup(const nlohmann::json& storage) override { prepare(storage); }
    void startBackup(const std::string& directory, const std::list<std::string>& paths) override;
    void prepareRestore(const nlohmann::json& storage) override { prepare(storage); }
    void startRestore(const std::string& directory, const std::list<std::string>& paths) override;
    void prepareDelete(const nlohmann::json& storage) override { prepare(storage); }
    void startDelete() override;
    const std::string& getName() const override { return repoName; }
    std::optional<uint64_t> getArchiveSize() const override { return archiveSize; }
    std::optional<uint64_t> getDataSize() const override { return dataSize; }

    void checkVersion(const std::function<void(bool)>& done);

    static std::optional<bool> _versionOk;
    static std::string _version;

private:
    void prepare(const nlohmann::json& storage);
    void startWith(const std::string& command, const std::string& dir, const std::list<std::string>& args);
    void execRestic(const std::string& command, const std::string& dir, const std::list<std::string>& args);
    // Runs the prepared command; after "restic unlock" when there is one.
    void runCommand(const std::string& dir);
    void startProcess(qvbackup::Process& p, const std::vector<std::string>& args, const std::string& dir);
    std::string userCacheDir();
    // A restore's result from the staging directory into the target.
    bool finishRestore();
    void parseOutput();
    void processExit(int code, int signal);
    // A backup that found the repository locked runs once more after
    // "restic unlock"; false when the exit is final.
    bool retryAfterUnlock(int code);
    void processTimeout();
    std::string exitText(int code, int signal, const std::string& stderrText) const;

    std::optional<uint64_t> archiveSize;
    std::optional<uint64_t> dataSize;
    unsigned uid = static_cast<unsigned>(-1);
    unsigned gid = static_cast<unsigned>(-1);
    std::unique_ptr<qvbackup::Process> versionProcess;
    std::unique_ptr<qvbackup::Process> unlockProcess;
    std::unique_ptr<qvbackup::Process> process;
    // A backup's first run, ended, while its second runs.
    std::unique_ptr<qvbackup::Process> spentProcess;
    bool reported = false;
    bool lockRetried = false;
    std::string backupDir;
    std::list<std::string> backupPaths;
    std::string cacheBaseDir;
    // Of the prepared command: what runCommand starts.
    std::vector<std::string> env;
    std::vector<std::string> commandArgs;
    std::vector<std::string> unlockArgs;
    // A restore's own empty directory, and where its result goes.
    std::string stagingDir;
    std::string restoreTarget;
    // With a strip: the one restored path, whose contents go into the target.
    std::string strippedPath;
    // Only the status lines' tail is kept: restic writes several a second.
    qvbackup::BoundedOutput output{64 * 1024, 1024 * 1024};
    qvbackup::BoundedOutput errors{qvbackup::kToolErrorHead, qvbackup::kToolErrorTail};
    qvbackup::BoundedOutput unlockErrors{4096, 4096};
};

} // namespace Channels
