#pragma once
// The init and delete jobs: the channel alone prepares the storage for later
// backups, or removes the backup that the storage object names.
//
// A repository over SSH whose host key the panel does not know yet is not
// initialised: the init job reads the keys the host offers (ssh-keyscan)
// and reports the strongest of them as "hostkey" ("type base64") with a
// failure, so that an administrator confirms it and the panel sends it as
// the storage's "hostkey" from then on.
// Nothing is trusted on first use: a later job without known hosts fails
// the host key check of ssh.

#include "Jobs/Job.h"

namespace qvbackup {
class Process;
}

namespace Jobs {

class InitJob : public Job {
public:
    InitJob(unsigned int id, const nlohmann::json& request);
    ~InitJob() override;
    bool start() override;
    operator nlohmann::json() const override;
    void finished(bool ok, std::optional<bool> permanentError);

private:
    void startKeyScan();
    void keyScanExit(int exitCode, int signal);

    std::unique_ptr<Channels::Channel> channel;
    // Set when the storage is reached over SSH without known hosts.
    std::string scanHost;
    unsigned scanPort = 22;
    std::unique_ptr<qvbackup::Process> scan;
    std::string hostKey;
};

class DeleteJob : public Job {
public:
    DeleteJob(unsigned int id, const nlohmann::json& request);
    ~DeleteJob() override;
    bool start() override;
    void finished(bool ok, std::optional<bool> permanentError);

private:
    std::unique_ptr<Channels::Channel> channel;
};

} // namespace Jobs
