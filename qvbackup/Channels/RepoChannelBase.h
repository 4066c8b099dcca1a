#pragma once
// The storage configuration of the repository channels (borg, restic), its
// reading from the job's storage object, the temporary key and known-hosts
// files, and the remote shell command for repositories reached over SSH.
//
// Secrets never reach an argument vector: the key goes into a 0600 file of
// the run directory (removed with the channel, and by the next worker when
// a worker was killed), the passwords into the child's environment.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace Channels {

class RepoChannelBase {
public:
    // The run directory with its trailing slash: "/var/run/qvbackup/" or
    // the one the command line names (see Args); set before the worker
    // starts.
    static const std::string& runDirectory();
    static void setRunDirectory(const std::string& directory);

    RepoChannelBase() = default;
    ~RepoChannelBase();

    void parseConfig(const nlohmann::json& storage);
    std::string createTmpKeyFile(unsigned long jobId);
    std::string createTmpKnownHostsFile(unsigned long jobId);

    // The ssh command for the remote shell of borg and restic, with the
    // password feeder in front when the login is by password; env gets
    // "QV_SSHPASS=" then. Creates the key and known-hosts files.
    std::string sshCommand(unsigned long jobId, int localUid, int localGid, std::vector<std::string>& env);

    // Removes key and known-hosts files that no running channel owns (at
    // the worker's start).
    static void removeStaleTmpFiles();
    // Creates the run directory (root's, 0711) when it is missing.
    static void ensureRunDirectory();
    // Seconds ssh waits for a host to answer, at the connection and later
    // (checked every so many seconds, given up after three misses): 30, or
    // QV_BACKUP_SSH_TIMEOUT of the environment.
    static unsigned sshTimeout();
    // Seconds a tool may write nothing (borg reports its progress, restic
    // its status) before it is ended with everything it started: a storage
    // host that stalls behind a live connection would otherwise hold the
    // job until its four-hour limit. 1800, or QV_BACKUP_INACTIVITY_TIMEOUT
    // of the environment.
    static unsigned inactivityLimit();
    // The password feeder: this program itself.
    static std::string selfPath();
    // The host as the known-hosts format names it ("[host]:port" unless the
    // port is 22).
    static std::string hostSpec(const std::string& host, uint16_t port);
    // The storage's "hostkey" (one key "type base64" per line, as the panel
    // keeps a confirmed key) as known-hosts lines for its host.
    static std::string knownHostsOf(const std::string& keys, const std::string& host, uint16_t port);

protected:
    void removeTmpFiles();
    // What ssh said (its log goes to a file of the run directory, so that it
    // is not lost when the tool ends before reading ssh's error output);
    // empty without ssh. At most a few KiB.
    std::string sshLog() const;

    std::string protocol;
    std::string host;
    std::string remoteUser;
    std::string remotePassword;
    std::string key;
    std::string path;
    std::string repoPassword;
    std::string localUser = "quintovale";
    std::string repoName;
    uint16_t port = 22;
    std::optional<int> nice;
    std::optional<int> ionice;
    std::string knownHosts;

    std::string keyFile;
    std::string knownHostsFile;
    std::string sshLogFile;

private:
    std::string writeTmpFile(const std::string& content, unsigned long jobId, std::string& into);
};

} // namespace Channels
