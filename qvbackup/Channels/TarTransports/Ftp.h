#pragma once
// Tar archives on an FTP server reached over TLS. Not part of this build:
// such a storage is refused.

#include "Channels/TarTransports/TarTransport.h"

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>

namespace Channels::TarTransports {

class Ftp : public TarTransport {
public:
    Ftp(const nlohmann::json&, std::string, std::string, std::string, unsigned long jobId, std::string command,
        directions direction, std::function<void(const std::string&)> errorReport)
        : TarTransport(jobId, std::move(command), direction, std::move(errorReport))
    {
        throw std::runtime_error("FTPS storages are not part of this build");
    }
    void stop() override {}
    int getDataFd() override { return -1; }
    int getFileListFd() override { return -1; }
    void errorCleanup() override {}
    std::optional<uint64_t> getArchiveSize() override { return std::nullopt; }
};

} // namespace Channels::TarTransports
