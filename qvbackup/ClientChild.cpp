/*
 * Runs a worker process that receives backup commands over a QVCP connection and hands them to
 * JobManagement. run() sets up the event loop, signal handlers, router and client, then stays in
 * the loop. Once connected, the client sends auth; auth_ok is answered with the state of the
 * current jobs, and requests go through the router to their handlers. SIGINT ends the worker when
 * no job is open, SIGTERM at once. Teardown takes the jobs first, then the client, then the
 * router.
 */
#include "ClientChild.h"

#include "Channels/RepoChannelBase.h"
#include "JobManagement.h"
#include "Jobs/Job.h"
#include "Util.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Socket/ProtocolClient.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Socket/SocketClient.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <csignal>

// Static so that handlers without captures, such as the one for auth_ok, can reach the connection.
std::unique_ptr<EventLoop> ClientChild::loop;
std::unique_ptr<ProtocolClient> ClientChild::client;

// The null pointer ends the loop that registers these names, so new entries go before it.
const char* const ClientChild::unsupportedCommands[] = {
    "backup.check", "backup.list", "backup.purge", "backup.cancel", "backup.remove", nullptr,
};

ClientChild::ClientChild(std::string qvcpSocket) : ManagedChild("qvbackup"), _qvcpSocket(std::move(qvcpSocket)) {}

ClientChild::~ClientChild() = default;

void ClientChild::run()
{
    Log::log(Log::INFO, 0, nullptr, 0, "Starting qvbackup child");
    // A client is built on the loop, so an earlier one has to go before the loop is replaced.
    client.reset();
    loop = std::make_unique<EventLoop>();
    cURLpp::init(loop.get(), 3);
    Socket::init(*loop);
    SocketClient::init(*loop);
    QvcpConnection::init(*loop);
    // Takes over the log file the supervisor re-opens, and ends the worker
    // when the supervisor is gone.
    watchFdUpdate(*loop);

    // Key and known-hosts files of a worker that was killed before its jobs
    // could remove them.
    Channels::RepoChannelBase::removeStaleTmpFiles();

    // 0 keeps the worker running, 1 ends it once no job is open, 2 ends it at once. The handlers
    // just set this and break the loop; the decision falls at the end of run().
    int stop = 0;
    loop->watchSignal(SIGINT, [&stop](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got INT signal, shutting down gracefully");
        // Keeps a late SIGINT from lowering 2 to 1. SIGTERM has no such test, so it can turn a
        // graceful stop into an immediate one.
        if (stop > 0)
            return;
        stop = 1;
        loop->Break();
    });
    loop->watchSignal(SIGTERM, [&stop](int) {
        Log::log(Log::INFO, 0, nullptr, 0, "Got TERM signal, shutting down immediately");
        stop = 2;
        loop->Break();
    });
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of killing
    // the worker and its jobs.
    Daemon::ignoreSignals({SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2});

    auto router = std::make_unique<QvcpRouter>(
        nullptr, [](QvcpRequest&, const std::exception& e, nlohmann::json& extra, bool& send) {
            // Turns an exception into a failure answer carrying its text.
            send = true;
            extra["running"] = false;
            extra["success"] = false;
            extra["detail"] = e.what();
        });
    router->addCmd("auth_ok", false, [](QvcpRequest&, nlohmann::json&) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Got Auth OK!");
        nlohmann::json list = nlohmann::json::array();
        // Repeated for each auth_ok, so the peer learns of jobs that are already running; without
        // jobs it gets an empty array.
        for (const auto& job : JobManagement::getJobs()) {
            nlohmann::json record = static_cast<nlohmann::json>(*job);
            record["id"] = job->id();
            list.push_back(std::move(record));
        }
        QvcpPacket packet("backup.status", list);
        packet.setFormat(QvcpPacket::Json);
        client->send(packet, true);
    });
    router->addCmd("backup.init", false, JobManagement::newInitJob);
    router->addCmd("backup.backup", false, JobManagement::newBackupJob);
    router->addCmd("backup.delete", false, JobManagement::newDeleteJob);
    router->addCmd("backup.restore", false, JobManagement::newRestoreJob);
    for (const char* const* cmd = unsupportedCommands; *cmd; ++cmd) {
        // Copied into the handler, which outlives this pass of the loop.
        std::string name = *cmd;
        router->addCmd(name, false, [name](QvcpRequest& request, nlohmann::json&) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "[%u] %s is not supported by this backup daemon",
                      request.getTaskId(), name.c_str());
            request.answer(QvcpPacket(request,
                                      nlohmann::json{{"running", false},
                                                     {"success", false},
                                                     {"detail", name + " is not supported by this backup daemon"}},
                                      ".status"));
        });
    }

    // The connection callbacks hold this raw pointer, so the router must outlive the client.
    QvcpRouter* routerPtr = router.get();
    client = std::make_unique<ProtocolClient>(
        "QVCP", *loop,
        [routerPtr](ConnectionManager* manager, Socket&& socket) -> Connection* {
            auto* conn = new QvcpConnection(manager, std::move(socket));
            manager->registerConnection(conn);
            conn->setRequestCompleteCb([routerPtr](QvcpRequest& r) { routerPtr->route(r); });
            return conn;
        },
        32, -1, [](SocketClient&) {});
    client->setConnectCb([](ProtocolClient& c) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Qvcp Client Connected!");
        QvcpPacket auth("auth", nlohmann::json{{"service", "backup"}});
        auth.setFormat(QvcpPacket::Json);
        c.send(auth, true);
    });
    client->setDisconnectCb([](ProtocolClient&) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Qvcp Client Disconnected!");
        return true;
    });
    client->connect(_qvcpSocket);

    JobManagement::init();
    {
        // Runs cleanup when the block is left, after destroyAll() on the normal path and also if
        // an exception ends the loop.
        DeferCall jobCleanup(JobManagement::cleanup);
        _startupDone = true;
        for (;;) {
            loop->run();
            if (stop == 2)
                break;
            // With jobs still open the loop is entered again, and this test is repeated the next
            // time run() returns.
            if (stop == 1 && !JobManagement::hasOpenJobs())
                break;
        }
        Log::log(Log::DEBUG, 0, nullptr, 0, "Shutting down...");
        // Jobs go first: their channels kill their children and remove
        // their temporary files.
        JobManagement::destroyAll();
    }
    // Goes before the router because its connections route requests through the raw pointer.
    client.reset();
    router.reset();
}
