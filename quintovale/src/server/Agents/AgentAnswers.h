#pragma once
// The agents' answers to the panel's commands ("<command>.status") and the
// few reports named otherwise, each bound to the data object that books it.
// Registered once before the loop runs; the table is read-only afterwards.

#include <functional>

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class AgentAnswers {
public:
    AgentAnswers() = delete;
    static void addRoutes(QvcpRouter& router);

    using Handler = std::function<void(QvcpRequest&, nlohmann::json&)>;
    // What every queued route of an agent or a companion daemon runs: the
    // answer is the agent's one word on work it has done, and is sent once,
    // so a booking the database gave up (a deadlock, a lock wait past its
    // time) is run again from its start with the data as it came, as long
    // as the run committed and answered nothing (libtessel/DB/RunAgain.h).
    // Lost, the work would stay marked as under way until the agent's next
    // login sends it again.
    static Handler booked(const char* cmd, Handler handler);
};
