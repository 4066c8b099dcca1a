#pragma once
// Tar archives in a directory of this server. Archive, file list and
// directories are made and removed as the system user.

#include "Channels/TarTransports/TarTransport.h"

namespace Channels::TarTransports {

class Local : public TarTransport {
public:
    Local(std::string dir, std::string archiveName, std::string fileListName, unsigned long jobId,
          std::string command, directions direction, std::function<void(const std::string&)> errorReport);
    ~Local() override;

    void start(Callback started, Callback stopped) override;
    void stop() override;
    void startMkdir(Callback done) override;
    void startDelete(Callback done) override;
    int getDataFd() override { return dataFd; }
    int getFileListFd() override { return fileListFd; }
    void errorCleanup() override;
    std::optional<uint64_t> getArchiveSize() override;

private:
    void closeFds();
    bool probeWrite();
    // The user the work is done as, for the texts that say why it failed.
    std::string whoWrites() const;

    unsigned uid = 0;
    unsigned gid = 0;
    std::string dir;
    std::string archiveName;
    std::string fileListName;
    int dataFd = -1;
    int fileListFd = -1;
    std::string archivePath;
    std::string fileListPath;
};

} // namespace Channels::TarTransports
