#pragma once
// The agent's web-application installer: the panel's "wai.*" commands run
// an application's installer (a PHP program kept in the installer cache)
// with one verb and answer with a packet named after the verb. The
// installer does the application's own work; the agent prepares the
// directories, the command line and the environment, chooses the user the
// installer runs as, limits its time and output, and turns what it prints
// into the answer.
//
// What a peer names reaches the file system only as a checked single
// component (installer and installation names), the installer's variables
// only under the names its "getvars" run declared, and a web space's files
// only by descriptor below its home, never through a link the tenant put
// there. Installers run with no shell and no inherited environment, as the
// web space's user (never root), and are killed at their time limit or
// when they write more than kMaxOutput bytes.
//
// Threads: the handlers run on the agent's job-queue workers; the runs'
// exit callbacks and time-out answers on the event-loop thread. The
// settings are written once at start-up, before the workers take commands,
// and only read afterwards.

#include "common/Process.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

class EventLoop;
class QvcpRequest;
class QvcpRouter;

class AppInstaller {
public:
    // What one run may write to standard output and to standard error; a
    // run past either is killed and answered as a failure.
    static constexpr size_t kMaxOutput = 256 * 1024;
    // The longest compressed installer fetched, and the longest it may
    // decompress to.
    static constexpr size_t kMaxInstallerGz = 16 * 1024 * 1024;
    static constexpr size_t kMaxInstaller = 64 * 1024 * 1024;

    // One installer run: a managed process that knows its answer packet,
    // so that a run past its time is answered without its handler.
    class Process : public ::Process {
    public:
        Process(EventLoop& loop, bool blocking, std::string key, unsigned taskId, std::string answerCommand,
                nlohmann::json data = nullptr);
        ~Process() override;

        void setExitHandler(std::function<void(int pid, int status)> callback) { _exitCallback = std::move(callback); }
        const std::string& getReadBuff() const { return getStdout(); }
        const std::string& getErrBuff() const { return getStderr(); }
        // The run wrote more than kMaxOutput to one of its outputs (also
        // when its last read took it past the bound as it ended).
        bool flooded() const { return _flooded || getStdout().size() > kMaxOutput || getStderr().size() > kMaxOutput; }

    protected:
        void timeoutHandler(int revents) override;
        void stdoutHandler(int revents) override;
        void stderrHandler(int revents) override;
        void exitHandler(int pid, int status) override;

    private:
        void checkFlood();

        unsigned _taskId;
        std::string _answerCommand;
        nlohmann::json _data;
        std::function<void(int, int)> _exitCallback;
        bool _flooded = false;
    };

    static void addRoutes(QvcpRouter& router);

    // The PHP command-line program of the host (QV.web.PHPCLI of the Lua
    // scripts); empty until set.
    static void setPhpBinary(const std::string& path);
    static std::string phpBinary();

    // The installer cache and the application data cache (absolute, made
    // by the agent when missing).
    static void setDirectories(const std::string& installerCache, const std::string& downloads);
    static std::string installerCache();
    static std::string downloadCache();
    // The application repository operated for this host: a URL prefix
    // (https scheme and host) and a PEM file of the CAs that issue its
    // certificate. Other repositories are verified against the system's
    // trust store. std::runtime_error when the file holds no certificate.
    static void setRepository(const std::string& trustedPrefix, const std::string& caFile);
    // The system user the "download" verb runs as.
    static void setDownloadUser(const std::string& user);

    static void getVars(QvcpRequest& request, nlohmann::json& data);
    static void download(QvcpRequest& request, nlohmann::json& data);
    static void install(QvcpRequest& request, nlohmann::json& data);
    static void uninstall(QvcpRequest& request, nlohmann::json& data);

    // Fetches repo + "/" + name + ".gz" over HTTPS, stores it decompressed
    // at destination and checks its SHA-1 digest. False with error set (and
    // logged) for an HTTP error, a file that cannot be made, a bad archive
    // or a digest that differs; transfer failures throw.
    static bool doInstallerDownload(const std::string& repo, const std::string& name, const std::string& sha1,
                                    const std::string& destination, std::string& error);
};
