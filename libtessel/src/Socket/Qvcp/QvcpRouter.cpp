/*
 * Keeps two separate tables of handlers, one by command name and one by authentication type, and
 * runs the matching entry for a request. The route functions look the entry up and pass it to
 * dispatch, which either runs it at once or gives the request to the job queue invoker. The entry
 * is noted in the request, so execJobqueue can run it later without a second look-up.
 */
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"

#include <stdexcept>

QvcpRouter::QvcpRouter(std::function<void(QvcpRequest&)> jobQueueInvoker, Qvcp::ExceptionHandler exceptionHandler)
    : _exceptionHandler(std::move(exceptionHandler)), _jobQueueInvoker(std::move(jobQueueInvoker))
{
}

QvcpRouter::~QvcpRouter() = default;

void QvcpRouter::addCmd(const std::string& cmd, bool useJobQueue,
                        std::function<void(QvcpRequest&, nlohmann::json&)> handler)
{
    // The first registration of a name wins: try_emplace leaves an existing entry as it is and
    // reports nothing here. Of the two handler slots only the JSON one is filled.
    _cmds.try_emplace(cmd, Qvcp::CmdHandler{nullptr, std::move(handler), _exceptionHandler, useJobQueue});
}

void QvcpRouter::addCmd(const std::string& cmd, bool useJobQueue, std::function<void(QvcpRequest&)> handler)
{
    _cmds.try_emplace(cmd, Qvcp::CmdHandler{std::move(handler), nullptr, _exceptionHandler, useJobQueue});
}

std::vector<std::pair<std::string, bool>> QvcpRouter::commandList() const
{
    std::vector<std::pair<std::string, bool>> out;
    out.reserve(_cmds.size());
    for (const auto& [name, entry] : _cmds)
        out.emplace_back(name, entry.useJobQueue);
    return out;
}

void QvcpRouter::addAuthType(const std::string& authType, bool useJobQueue,
                             std::function<void(QvcpRequest&, nlohmann::json&)> handler)
{
    _authTypes.try_emplace(authType, Qvcp::CmdHandler{nullptr, std::move(handler), _exceptionHandler, useJobQueue});
}

void QvcpRouter::dispatch(QvcpRequest& request, const Qvcp::CmdHandler& entry)
{
    // Set before the invoker is called, because execJobqueue finds the handler through this
    // pointer alone. It points at the table's own entry, which must outlive the queued request.
    request._handler = &entry;
    // Without an invoker, even a command marked for the queue runs right here on the caller's
    // thread.
    if (entry.useJobQueue && _jobQueueInvoker) {
        _jobQueueInvoker(request);
        return;
    }
    QvcpConnection::runHandler(request, entry.binaryHandler, entry.jsonHandler, entry.exceptionHandler);
}

void QvcpRouter::route(QvcpRequest& request)
{
    auto it = _cmds.find(request.getCmd());
    if (it == _cmds.end())
        throw std::runtime_error("Command not found: " + request.getCmd());
    dispatch(request, it->second);
}

void QvcpRouter::routeAuth(const std::string& authType, QvcpRequest& request)
{
    auto it = _authTypes.find(authType);
    if (it == _authTypes.end())
        throw std::runtime_error("Handler for AuthType '" + authType + "' not found");
    dispatch(request, it->second);
}

void QvcpRouter::execJobqueue(QvcpRequest& request)
{
    if (const Qvcp::CmdHandler* entry = request._handler) {
        QvcpConnection::runHandler(request, entry->binaryHandler, entry->jsonHandler, entry->exceptionHandler);
        return;
    }
    Log::log(Log::EMERG, 0, nullptr, 0, "did not find a handler -> ignoring request.");
    request.getConnection<QvcpConnection>().finish(request);
}
