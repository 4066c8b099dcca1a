#pragma once
// Where a tar archive and its file list go, or where an archive is read
// from: the descriptors tar uses, and the storage-side work around them
// (directory creation, deletion, finishing or undoing a transfer).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Channels::TarTransports {

class TarTransport {
public:
    enum directions { upload = 0, download = 1 };
    using Callback = std::function<void(bool, std::optional<bool>)>;

    TarTransport(unsigned long jobId, std::string command, directions direction,
                 std::function<void(const std::string&)> errorReport)
        : jobId(jobId), command(std::move(command)), direction(direction), errorReport(std::move(errorReport))
    {
    }
    virtual ~TarTransport() = default;

    virtual void start(Callback started, Callback stopped)
    {
        startedCb = std::move(started);
        stoppedCb = std::move(stopped);
    }
    virtual void stop() = 0;
    virtual void startMkdir(Callback done) { startedCb = std::move(done); }
    virtual void startDelete(Callback done) { startedCb = std::move(done); }
    virtual int getDataFd() = 0;
    virtual int getFileListFd() = 0;
    virtual void errorCleanup() = 0;
    virtual std::optional<uint64_t> getArchiveSize() = 0;
    virtual const std::string& getErr() { return err; }

protected:
    uint64_t jobId;
    std::string command;
    directions direction;
    std::function<void(const std::string&)> errorReport;
    Callback startedCb;
    Callback stoppedCb;
    std::string err;
};

} // namespace Channels::TarTransports
