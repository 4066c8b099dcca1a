#pragma once
// A change whose request waits for the agent's answer to the configuration
// it makes: the save hands its sending to this waiter, which after the
// COMMIT parks the request on a task, sends with the task's id and leaves
// the answer to the agent's status route (Servers::answerParkedConfigure:
// 204, 409 with the agent's text, or 408 after 30 s).
//
// Nothing sent (nothing pending, or the agent gone between the save's
// check and the COMMIT: the change stays stored ahead of the revision the
// agent confirmed) answers 204 at once from answerUnlessSent(); a rollback
// parks nothing and leaves the request to the error that caused it.
//
// Threads: one request's worker. Lives on the handler's stack from the
// save to answerUnlessSent(); the request must not be touched once a
// packet went out, since the agent's answer may end it on another worker.

#include "server/Objects/Servers/AgentOutbox.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

class HttpRequest;

class ParkedChange final : public Objects::AgentOutbox::Waiter {
public:
    // data is what the status route recognises the change by ({"server",
    // id} and the service); what names the configuration in the log.
    ParkedChange(HttpRequest& request, nlohmann::json data, std::string what);
    ~ParkedChange() = default;

    // The first sending waits; any further one of the same save goes out
    // without a task, as the outbox sends it.
    void afterCommit(DB::Transaction& tx, DB::Connection& conn, uint64_t serverId,
        Objects::AgentOutbox::TaskSender send) override;
    // After the COMMIT: 204 unless the request is parked; what the sending
    // threw (other than the agent's absence) is thrown here, the change
    // being stored.
    void answerUnlessSent();

private:
    void sendParked(DB::Connection& conn, uint64_t serverId, const Objects::AgentOutbox::TaskSender& send);

    HttpRequest& _request;
    nlohmann::json _data;
    std::string _what;
    bool _kept = false;
    bool _parked = false;
    std::exception_ptr _failure;
};
