#pragma once
// The agent's command for the crontab of a web space's user: the panel
// sends the account's whole list of active jobs, the system's Lua scripts
// write the crontab from it (QV.cron.update), and the verdict goes back as
// "QV.cron.update.status" with the request's task id, which ties the
// answer to the delivery it answers.

#include <nlohmann/json_fwd.hpp>

class QvcpRequest;
class QvcpRouter;

class CronHandler {
public:
    static void addRoutes(QvcpRouter& router);
    // Called on the loop thread for each "QV.cron.update" as it is handed to
    // the job queue: the order of arrival, which the workers then keep.
    static void arrived(const QvcpRequest& request);
    // Runs on a worker of the agent's job queue with the worker's Lua state.
    static void cronUpdate(QvcpRequest& request, nlohmann::json& data);
};
