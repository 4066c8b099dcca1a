#include "server/Agents/ParkedChange.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <utility>

ParkedChange::ParkedChange(HttpRequest& request, nlohmann::json data, std::string what)
    : _request(request), _data(std::move(data)), _what(std::move(what))
{
}

void ParkedChange::afterCommit(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId,
    Objects::AgentOutbox::TaskSender send)
{
    if (_kept) {
        Objects::AgentOutbox::offer(tx, conn, serverId, nullptr, std::move(send));
        return;
    }
    _kept = true;
    tx.afterCommit([this, conn, serverId, send = std::move(send)]() mutable { sendParked(conn, serverId, send); });
}

void ParkedChange::sendParked(DB::Connection& conn, uint64_t serverId, const Objects::AgentOutbox::TaskSender& send)
{
    Objects::Server::Ptr server;
    for (const Objects::Server::Ptr& candidate : Objects::Server::getList(true))
        if (candidate->getId() == serverId)
            server = candidate;
    if (!server) {
        Log::logf(Log::INFO, 0, nullptr, 0, "The %.100s configuration of server %lu waits for its agent", _what.c_str(),
            static_cast<unsigned long>(serverId));
        return;
    }
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(_request, 30.0);
    const unsigned taskId = task.getId();
    task.data = _data;
    try {
        _parked = send(*server, conn, taskId);
    } catch (const basic_Object::NotAvailableException& e) {
        Log::logf(Log::INFO, 0, nullptr, 0, "The %.100s configuration of %s waits for its agent: %.300s",
            _what.c_str(), server->getHostId().c_str(), e.what());
    } catch (...) {
        _failure = std::current_exception();
    }
    if (!_parked) {
        QvcpTask::removeTask(taskId);
        _request.setQvcpTaskId(0);
    }
}

void ParkedChange::answerUnlessSent()
{
    if (_failure)
        std::rethrow_exception(std::exchange(_failure, nullptr));
    if (_parked)
        return;
    HttpResponse response(_request);
    response.setStatus(Http::NO_CONTENT);
    _request.answer(response);
}
