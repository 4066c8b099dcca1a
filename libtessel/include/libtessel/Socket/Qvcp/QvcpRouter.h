#pragma once
// Maps command names to handlers and dispatches each complete request to its
// handler: at once on the calling (loop) thread, or through the program's job
// queue on a worker. A second table, keyed by authentication type, serves the
// requests a connection receives before its peer has authenticated.
//
// Threads: the tables are filled during start-up, before any connection
// exists, and only read afterwards (loop thread and workers), without a lock.
// Requests keep a pointer to their entry, so entries are never replaced and a
// router must outlive every request it has routed.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;

namespace Qvcp {

using ExceptionHandler = std::function<void(QvcpRequest&, const std::exception&, nlohmann::json&, bool&)>;

struct CmdHandler {
    std::function<void(QvcpRequest&)> binaryHandler;
    // Gets a copy of the parsed data that it may change.
    std::function<void(QvcpRequest&, nlohmann::json&)> jsonHandler;
    // The router's, as it was when the entry was registered.
    ExceptionHandler exceptionHandler;
    bool useJobQueue = false;
};

} // namespace Qvcp

class QvcpRouter {
public:
    // The invoker must arrange that execJobqueue is later called with the same
    // request on a worker, and must neither finish nor destroy it. An empty
    // invoker runs every command at once.
    QvcpRouter(std::function<void(QvcpRequest&)> jobQueueInvoker, Qvcp::ExceptionHandler exceptionHandler);
    QvcpRouter(const QvcpRouter&) = delete;
    QvcpRouter& operator=(const QvcpRouter&) = delete;
    virtual ~QvcpRouter();

    // The first registration of a name wins; later ones change nothing.
    void addCmd(const std::string& cmd, bool useJobQueue, std::function<void(QvcpRequest&, nlohmann::json&)> handler);
    void addCmd(const std::string& cmd, bool useJobQueue, std::function<void(QvcpRequest&)> handler);
    void addAuthType(const std::string& authType, bool useJobQueue,
                     std::function<void(QvcpRequest&, nlohmann::json&)> handler);

    // Throw std::runtime_error for an unknown command or type; the reader
    // logs it and finishes the request unanswered.
    virtual void route(QvcpRequest& request);
    void routeAuth(const std::string& authType, QvcpRequest& request);

    // Runs on the job-queue worker.
    static void execJobqueue(QvcpRequest& request);

    // Each registered command with whether it runs on the job queue, in name
    // order: what a peer can send.
    std::vector<std::pair<std::string, bool>> commandList() const;

private:
    void dispatch(QvcpRequest& request, const Qvcp::CmdHandler& entry);

    Qvcp::ExceptionHandler _exceptionHandler;
    std::map<std::string, Qvcp::CmdHandler> _cmds;
    std::map<std::string, Qvcp::CmdHandler> _authTypes;
    std::function<void(QvcpRequest&)> _jobQueueInvoker;
};
