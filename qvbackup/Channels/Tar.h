#pragma once
// The channel that stores a backup as one GNU tar archive (gzip-compressed on
// request) and its file list, through a local or FTPS transport; tar runs as
// the storage's local user in the job's directory.

#include "BoundedOutput.h"
#include "Channels/Channel.h"
#include "Channels/TarTransports/TarTransport.h"

#include <memory>

namespace qvbackup {
class Process;
}

namespace Channels {

class Tar : public Channel {
public:
    struct compression {
        std::string extension;
        std::string tarOption;
    };
    static const compression _gzip;
    static const compression _none;
    static const compression& getCompression() { return _gzip; }

    Tar(unsigned long jobId, std::string name, Finished finished);
    ~Tar() override;

    void prepareInit(const nlohmann::json& storage) override;
    void startInit() override;
    void prepareBackup(const nlohmann::json& storage) override;
    void startBackup(const std::string& directory, const std::list<std::string>& paths) override;
    void prepareRestore(const nlohmann::json& storage) override;
    void startRestore(const std::string& directory, const std::list<std::string>& paths) override;
    void prepareDelete(const nlohmann::json& storage) override;
    void startDelete() override;
    const std::string& getName() const override { return archiveName; }
    std::optional<uint64_t> getArchiveSize() const override;
    std::optional<uint64_t> getDataSize() const override { return dataSize; }

private:
    enum Kind { Init, Backup, Restore, Delete };
    void prepare(const nlohmann::json& storage, Kind kind);
    void backupTransportStartFinished(bool ok, std::optional<bool> permanentError);
    void restoreTransportStartFinished(bool ok, std::optional<bool> permanentError);
    void transportStopFinished(bool ok, std::optional<bool> permanentError);
    void transportError(const std::string& message);
    void processExit(int code, int signal);
    void processTimeout();
    void parseStdErr();
    // A failure before or around tar: recorded, then the transport undoes
    // its part and its stop callback reports.
    void startFailed(const std::string& text, std::optional<bool> permanent);
    void report(bool ok, std::optional<bool> permanent);
    // After tar failed on a backup: whether the archive's file system is
    // full (tar itself says only that it "Wrote only" part of a record).
    bool archiveDiskFull() const;

    std::unique_ptr<TarTransports::TarTransport> transport;
    const compression* compressionSetting = &_none;
    std::string archiveName;
    std::string fileListName;
    std::string user = "quintovale";
    unsigned uid = 0;
    unsigned gid = 0;
    unsigned savedUid = 0;
    unsigned savedGid = 0;
    std::string fdPath;
    std::unique_ptr<qvbackup::Process> process;
    qvbackup::BoundedOutput errors{qvbackup::kToolErrorHead, qvbackup::kToolErrorTail};
    std::optional<uint64_t> dataSize;
    std::string dir;
    std::list<std::string> paths;
    std::optional<bool> status;
    std::optional<bool> permanentError;
    std::optional<int> nice;
    std::optional<int> ionice;
    bool reported = false;
    bool restoring = false;
};

} // namespace Channels
