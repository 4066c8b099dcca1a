/*
 * Turns a storage's JSON configuration into the settings and the ssh command line that a channel
 * such as Borg runs its tool with, and looks after the temporary files this needs. parseConfig
 * comes first and fills the members; sshCommand then writes the known-hosts file, an empty log
 * and, for key logins, the key into the run directory and names them in the command it returns.
 * Their paths stay in the object, so that sshLog can read ssh's messages after the run and
 * removeTmpFiles can delete everything. sshLog therefore has to be called before removeTmpFiles.
 * The run directory is one setting for the whole process, always held with a trailing slash.
 */
#include "Channels/RepoChannelBase.h"

#include "Util.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Unity builds put several files into one unit: the name is this file's.
std::string& runDirectoryRef()
{
    static std::string dir = "/var/run/qvbackup/";
    return dir;
}

} // namespace

namespace Channels {

RepoChannelBase::~RepoChannelBase()
{
    removeTmpFiles();
}

// Clearing the paths makes a second call do nothing, which matters because Borg calls this at the
// end of a run, again in its destructor, and the base destructor calls it once more.
void RepoChannelBase::removeTmpFiles()
{
    if (!keyFile.empty())
        ::unlink(keyFile.c_str());
    if (!knownHostsFile.empty())
        ::unlink(knownHostsFile.c_str());
    if (!sshLogFile.empty())
        ::unlink(sshLogFile.c_str());
    keyFile.clear();
    knownHostsFile.clear();
    sshLogFile.clear();
}

void RepoChannelBase::parseConfig(const nlohmann::json& storage)
{
    using ptr = nlohmann::json::json_pointer;
    qvbackup::Util::validateJson(storage, {ptr("/protocol"), ptr("/path")});
    protocol = storage["protocol"].get<std::string>();
    if (protocol == "ssh/sftp") {
        qvbackup::Util::validateJson(storage, {ptr("/auth/user")});
        // Here at() throws when the host is missing; operator[] on a const json has undefined
        // behaviour for an absent key, and the host is not among the pointers passed to
        // validateJson.
        host = storage.at("host").get<std::string>();
        if (storage.contains("port"))
            port = static_cast<uint16_t>(storage["port"].get<double>());
        const nlohmann::json& auth = storage["auth"];
        remoteUser = auth["user"].get<std::string>();
        if (auth.contains("password"))
            remotePassword = auth["password"].get<std::string>();
        if (auth.contains("key"))
            key = auth["key"].get<std::string>();
        if (key.empty() && remotePassword.empty())
            throw std::runtime_error("Please specify at least one of '/auth/key' or '/auth/password'");
        // OpenSSH may reject a private key file whose last line has no newline, and keys pasted
        // into a form often lose it.
        if (!key.empty() && key.back() != '\n')
            key += '\n';
        // Complete known-hosts lines win over a single host key. The port must have been read by
        // now, since knownHostsOf writes it into the host's entry.
        if (storage.contains("knownHosts"))
            knownHosts = storage["knownHosts"].get<std::string>();
        else if (storage.contains("hostkey"))
            knownHosts = knownHostsOf(storage["hostkey"].get<std::string>(), host, port);
        // The host and user end up in a command line that ssh reads: one
        // that ssh would take for an option is refused.
        if (host.empty() || host[0] == '-' || host.find_first_of(" \t\r\n@'\"\\") != std::string::npos)
            throw std::runtime_error("Invalid storage host " + qvbackup::Util::quoteForLog(host));
        if (remoteUser.empty() || remoteUser[0] == '-' ||
            remoteUser.find_first_of(" \t\r\n@:/'\"\\") != std::string::npos)
            throw std::runtime_error("Invalid storage user " + qvbackup::Util::quoteForLog(remoteUser));
    }
    path = storage["path"].get<std::string>();
    if (storage.contains("password"))
        repoPassword = storage["password"].get<std::string>();
    if (storage.contains("name"))
        repoName = storage["name"].get<std::string>();
    if (storage.contains("user"))
        localUser = storage["user"].get<std::string>();
    if (storage.contains("nice"))
        nice = static_cast<int>(storage["nice"].get<double>());
    if (storage.contains("ionice"))
        ionice = static_cast<int>(storage["ionice"].get<double>());
}

// The form in which OpenSSH looks a host up in a known-hosts file: "example" for port 22 or for 0
// (no port given), "[example]:2222" for port 2222. An entry in the wrong form would not match, and
// strict checking would refuse the host.
std::string RepoChannelBase::hostSpec(const std::string& host, uint16_t port)
{
    return port == 22 || port == 0 ? host : "[" + host + "]:" + std::to_string(port);
}

std::string RepoChannelBase::knownHostsOf(const std::string& keys, const std::string& host, uint16_t port)
{
    std::string out;
    for (auto line : StringUtil::split<std::vector<std::string>>(keys, "\n", false, false)) {
        StringUtil::trim(line, " \t\r");
        if (line.empty())
            continue;
        // A bare key ("type base64 [comment]") is the key of this storage's
        // host; anything else is taken as a known-hosts line already.
        const bool bare = StringUtil::startsWith(line, "ssh-") || StringUtil::startsWith(line, "ecdsa-") ||
                          StringUtil::startsWith(line, "sk-");
        // With host "example" and port 2222, "ssh-ed25519 KEY" becomes "[example]:2222 ssh-ed25519
        // KEY", while a line that already starts with a host name is copied unchanged.
        out += (bare ? hostSpec(host, port) + " " : std::string()) + line + "\n";
    }
    return out;
}

// mkstemp picks an unused name and creates the file readable and writable by its owner alone, so
// the content is never open to others. Empty content leaves an empty file, which is how the ssh
// log starts out.
std::string RepoChannelBase::writeTmpFile(const std::string& content, unsigned long jobId, std::string& into)
{
    // The name comes from the request: only harmless characters of it go
    // into the file name, so that it cannot lead out of the run directory.
    std::string safe;
    // "web/../x" becomes "web_.._x": without a slash the dots are just part of a file name. The
    // cut to 64 characters keeps a long name within the file system's limit.
    for (char c : repoName)
        safe += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') ? c : '_';
    if (safe.size() > 64)
        safe.resize(64);
    // Appended piece by piece: GCC 12 warns about the chain of + (a false
    // -Warray-bounds).
    std::string tmpl = runDirectory();
    tmpl += ".";
    tmpl += safe;
    tmpl += "_XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to create temp-sshkey file (%s): %s (jobId: %lu)",
                                                     tmpl.c_str(), strerror(errno), jobId));
    // Recorded before anything is written, so that the file is known to removeTmpFiles as soon as
    // it exists, even when a later step throws.
    into = tmpl;
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // errno is saved first, as close and unlink may overwrite it. A write that takes
            // nothing sets no errno and is reported as a full disk.
            int e = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(tmpl.c_str());
            into.clear();
            throw std::runtime_error(StringUtil::sprintf("Failed to write sshkey to keyfile (%s): %s (jobId: %lu)",
                                                         tmpl.c_str(), strerror(e), jobId));
        }
        off += static_cast<size_t>(n);
    }
    ::close(fd);
    return tmpl;
}

std::string RepoChannelBase::createTmpKeyFile(unsigned long jobId)
{
    return writeTmpFile(key, jobId, keyFile);
}

// The file is written even when no host key is known, so the path given to ssh always exists; ssh
// then refuses a host that the system-wide known-hosts files do not list either.
std::string RepoChannelBase::createTmpKnownHostsFile(unsigned long jobId)
{
    std::string content = knownHosts;
    if (!content.empty() && content.back() != '\n')
        content += '\n';
    return writeTmpFile(content, jobId, knownHostsFile);
}

// Builds the command as one string and adds to env what it needs beside it. When both a key and a
// password are set, the key is used and the password is ignored.
std::string RepoChannelBase::sshCommand(unsigned long jobId, int localUid, int localGid,
                                        std::vector<std::string>& env)
{
    if (key.empty() && remotePassword.empty())
        throw std::runtime_error("Need SSH-Key or Password!");
    ensureRunDirectory();
    // A repeated call would overwrite the stored paths, and the earlier files could no longer be
    // found for removal.
    removeTmpFiles();
    std::string hosts = createTmpKnownHostsFile(jobId);
    std::string log = writeTmpFile("", jobId, sshLogFile);
    // A host that accepts and never answers, or goes silent later, would
    // hold the job until its four-hour limit: ssh gives up on it instead.
    const unsigned wait = sshTimeout();
    // With a wait of 30, a connection attempt ends after 30 seconds, and an established session
    // after three unanswered probes, about 90 seconds. -E sends ssh's own messages to the log that
    // sshLog reads.
    std::string options = "-o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + hosts +
                          " -o LogLevel=ERROR -o ConnectTimeout=" + std::to_string(wait) +
                          " -o ServerAliveInterval=" + std::to_string(wait) + " -o ServerAliveCountMax=3 -E " + log;
    std::string command;
    if (!key.empty()) {
        std::string file = createTmpKeyFile(jobId);
        // No prompt for a password when the key is refused: nobody could
        // answer it, and the job would wait for its time limit.
        command = "ssh " + options + " -o BatchMode=yes -i " + file;
    } else {
        // The password travels in the environment, because a command line can be seen by other
        // users in the process list.
        env.push_back("QV_SSHPASS=" + remotePassword);
        command = selfPath() + " --sshpass -- ssh " + options + " -o PubkeyAuthentication=no";
    }
    // The tool and its ssh run as the local user, who could not open files that are mode 0600 and
    // belong to the daemon. In password mode keyFile is empty and is skipped.
    if (static_cast<int>(::geteuid()) != localUid) {
        for (const std::string* f : {&keyFile, &knownHostsFile, &sshLogFile}) {
            if (!f->empty() && ::chown(f->c_str(), static_cast<uid_t>(localUid), static_cast<gid_t>(localGid)) != 0)
                throw std::runtime_error(StringUtil::sprintf("Failed to chown ssh-key-file: %s", strerror(errno)));
        }
    }
    return command;
}

unsigned RepoChannelBase::sshTimeout()
{
    // The service's environment may shorten or lengthen it.
    if (const char* text = ::getenv("QV_BACKUP_SSH_TIMEOUT")) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text, &end, 10);
        // The whole text must be a number from 1 to 3600: "45" gives 45, while "", "45s", "0" and
        // "-1" (which strtoul wraps to a huge value) fall back to 30.
        if (end != text && *end == '\0' && value > 0 && value <= 3600)
            return static_cast<unsigned>(value);
    }
    return 30;
}

// Seconds a tool may stay silent before its process is ended, from 1 up to a day: "7200" allows
// two hours, "90000" is out of range and gives the default of 1800.
unsigned RepoChannelBase::inactivityLimit()
{
    if (const char* text = ::getenv("QV_BACKUP_INACTIVITY_TIMEOUT")) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && value > 0 && value <= 86400)
            return static_cast<unsigned>(value);
    }
    return 1800;
}

// Returns at most the first 4096 bytes, trimmed. A log that is gone, unreadable or replaced by a
// link gives an empty string, since this only adds detail to an error.
std::string RepoChannelBase::sshLog() const
{
    if (sshLogFile.empty())
        return std::string();
    int fd = ::open(sshLogFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::string();
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return StringUtil::trim(text, " \t\r\n");
}

const std::string& RepoChannelBase::runDirectory()
{
    return runDirectoryRef();
}

// "/run/jobs" and "/run/jobs//" are both stored as "/run/jobs/": writeTmpFile appends file names
// directly, and ensureRunDirectory removes exactly one character.
void RepoChannelBase::setRunDirectory(const std::string& directory)
{
    std::string dir = directory;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    runDirectoryRef() = dir + "/";
}

void RepoChannelBase::ensureRunDirectory()
{
    std::string dir(runDirectory());
    dir.pop_back();
    // An existing directory is fine. Only the last component is created, so a missing parent is an
    // error.
    if (::mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST)
        throw std::runtime_error(StringUtil::sprintf("Failed to create %s: %s", dir.c_str(), strerror(errno)));
    // The programs run as the storage's user enter it (init, delete) and
    // open their key files in it; they may list nothing there.
    struct stat st;
    // The umask may have narrowed the mode given to mkdir, and an older directory may have another
    // one. lstat keeps a link from being followed, and a directory that is not root's is left as
    // it is.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) != 0711)
        ::chmod(dir.c_str(), 0711);
}

// Clears what an earlier process left behind when it ended without cleaning up. Neither age nor
// owning job is checked, so this must not run while a job still uses its files.
void RepoChannelBase::removeStaleTmpFiles()
{
    DIR* d = ::opendir(runDirectory().c_str());
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Matches the names writeTmpFile makes: a dot, the cleaned name, '_' and six characters.
        // ".repo_a1B2c3" has 12 characters and its '_' at index 5; with an empty name the shortest
        // possible is 8 long.
        if (name.size() < 8 || name[0] != '.' || name[name.size() - 7] != '_')
            continue;
        struct stat st;
        std::string full = runDirectory() + name;
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            Log::logf(Log::INFO, 0, nullptr, 0, "Removing stale temporary file %s", full.c_str());
            ::unlink(full.c_str());
        }
    }
    ::closedir(d);
}

// Path of the running program, which sshCommand starts again with --sshpass. It goes unquoted into
// a command line, so a path with blanks, quotes or backslashes is passed over for the fixed one.
std::string RepoChannelBase::selfPath()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string self(buf, static_cast<size_t>(n));
        // Linux appends " (deleted)" to the link's target once the running binary has been removed
        // or replaced, as in an upgrade; that path cannot be started.
        if (!StringUtil::endsWith(self, " (deleted)") && self.find_first_of(" \t\n'\"\\") == std::string::npos)
            return self;
    }
    return "/usr/lib/quintovale/qvbackup";
}

} // namespace Channels
