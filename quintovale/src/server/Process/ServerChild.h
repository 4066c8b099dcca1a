#pragma once
// The panel server process. The supervisor constructs it as root before any
// fork: the constructor binds every listening socket of the panel and makes
// sure the HTTPS listeners have a certificate. The listeners are handed to
// the forked process, and the supervisor closes its copies right after the
// fork; it binds them again (as root) before it starts a process that took
// the place of one that ended. run() is the whole life of the forked
// process: it takes on the service user for good, builds its loop, TLS
// contexts, job queue and routers, serves until INT or TERM and shuts down
// in a fixed order, its listeners closed first, so that a client comes to a
// refused port rather than into a queue that nobody will serve.

#include "libtessel/Socket/ManagedChild.h"

#include <array>
#include <atomic>
#include <functional>
#include <ctime>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class EventLoop;
class EventWatcher;
class EventWatcherAsync;
class EventWatcherPeriodic;
class ListenSocket;
class LogFd;
class QvServerJobQueue;
class Socket;
class TlsContext;

class ServerChild : public ManagedChild {
public:
    // Exit status of a process whose set-up failed; the child manager stops
    // the whole tree on it.
    static constexpr int kSetupFailed = 196;

    explicit ServerChild(LogFd* accessLog);
    ~ServerChild() override;

    void run() override;
    void beforeFork() override;
    void afterFork() override;

    void initHttpTlsContext(DB::Connection& conn);
    // Loop thread (or before the loop runs): loads the certificate into the
    // HTTPS context at once.
    void loadHttpTlsCert(DB::Connection& conn);
    // Any thread: reads and checks the certificate, then hands it to the
    // loop thread, which puts it into the HTTPS context on its next turn.
    // It never waits for the loop: at a stop the loop thread itself waits
    // for the bus delivery that calls this. A certificate the TLS library
    // refuses throws here and the context keeps the old one.
    void reloadHttpTlsCert(DB::Connection& conn);
    void initQvcpTlsContext();

    // The status the forked process ends with: ManagedChild::run() returns
    // nothing, so main reads it here after the child manager is done.
    static int processExitStatus;

    // Names of the internal sockets for a supervisor pid (abstract
    // namespace: the first byte is NUL).
    static std::string internalQvcpName(int supervisorPid);
    static std::string internalTransferName(int supervisorPid);

    // Whether a local peer may use an internal socket: root always, the
    // service user only where allowUser is set.
    static bool internalPeerAllowed(int32_t peerUid, bool allowServiceUser);

    static EventWatcherAsync* _siteBuilderTrigger;
    // Held by a running pass over the TLS jobs: passes run one at a time.
    static std::mutex _tlsJobMutex;
    // A trigger not yet answered by a pass; a pass queued or running.
    static std::atomic<bool> _tlsJobAgain;
    static std::atomic<bool> _tlsJobQueued;

    // The contracts whose removal waits for no agent (marked deleted, on no
    // server), taken up once at start. A conflict the runs again could not
    // pass is logged and the start goes on: the rows stay marked for the
    // next start, where an ended start would take the whole program down
    // over a busy database.
    static void takeUpRemovalsAtStart(DB::Connection& conn);

    // The period of the certificate expiry check in seconds.
    static uint32_t tlsExpireCheckSeconds();
    // 00:10 UTC of the day after `now`, with the seconds of `now`.
    static time_t nextAutoresponderCheck(time_t now);

    const std::list<std::unique_ptr<ListenSocket>>& getHttpListeners() const { return httpListeners; }

private:
    // The panel's HTTPS certificate as read from the database or its file.
    struct HttpTlsMaterial;
    std::unique_ptr<HttpTlsMaterial> readHttpTlsMaterial(DB::Connection& conn) const;
    static void applyHttpTlsMaterial(TlsContext& context, const HttpTlsMaterial& material);
    void applyPendingHttpTls();
    // The bus's certificate messages: the panel's certificate chosen anew,
    // or any certificate's files changed (reloaded when it is the panel's).
    void subscribeCertificateChanges();
    static bool isPanelCertificate(DB::Connection& conn, uint64_t certificateId);

    // Woken by the bus's TlsJobsPending and the minute timer; loop thread.
    static EventWatcherAsync* _tlsJobTrigger;

    int serve();
    void openListeners();
    void bindListeners();
    void closeListeners();
    std::array<std::list<std::unique_ptr<ListenSocket>>*, 6> allListeners();
    void removeSocketFiles();
    void ensureHttpsCertificate();
    std::string certificatePath() const;
    bool acceptInternal(Socket& socket, bool allowServiceUser, const char* what);
    void armTimers(QvServerJobQueue& jq, std::vector<std::unique_ptr<EventWatcher>>& timers,
        std::unique_ptr<EventWatcher>& backupTimer, std::unique_ptr<EventWatcherPeriodic>& autoresponderTimer);

    EventLoop* loop = nullptr;
    // How each listener is made, from the configuration as the service
    // started: a process started again gets the same ones.
    struct ListenerRecipe {
        std::list<std::unique_ptr<ListenSocket>>* list;
        std::function<std::unique_ptr<ListenSocket>()> make;
        // Listening already in the supervisor (see bindListeners).
        bool listenEarly;
    };
    std::vector<ListenerRecipe> listenerRecipes;
    // In the supervisor: bound now, for the next fork.
    bool listenersOpen = false;
    std::list<std::unique_ptr<ListenSocket>> httpListeners;
    std::list<std::unique_ptr<ListenSocket>> httpsListeners;
    TlsContext* httpTlsContext = nullptr;
    std::list<std::unique_ptr<ListenSocket>> internalQvcpListeners;
    std::list<std::unique_ptr<ListenSocket>> internalTransferListeners;
    std::list<std::unique_ptr<ListenSocket>> qvcpListeners;
    std::list<std::unique_ptr<ListenSocket>> transferListeners;
    TlsContext* qvcpTlsContext = nullptr;
    LogFd* accessLog;

    // A reloaded certificate on its way to the loop thread: the latest one
    // wins.
    std::mutex pendingTlsMutex;
    std::unique_ptr<HttpTlsMaterial> pendingTls;
    EventWatcherAsync* tlsReloadWatcher = nullptr;
};
