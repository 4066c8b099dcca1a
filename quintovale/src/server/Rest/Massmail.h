#pragma once
// A caller's mail to the contacts of its customers: the form's defaults,
// and its preview, test mail or sending. A test mail over SMTP parks the
// request until the transfer ends; a sending queues the mails in the spool
// and starts a delivery pass after the answer.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;
class QvServerJobQueue;

namespace RestApi1 {

class Massmail {
public:
    static unsigned addRoutes(QvServerJobQueue* queue, HttpRouter& router);
    static void get(HttpRequest& request);
    static void send(QvServerJobQueue* queue, HttpRequest& request, nlohmann::json& body);
};

} // namespace RestApi1
