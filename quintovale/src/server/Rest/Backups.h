#pragma once
// The backups of web spaces, mailboxes and databases: the backups of one
// object, a manual backup of it, the caller's job overview, one job with
// its restores, a restore and the deletion of a job. The kind word of the
// path ("web", "mail", "db") chooses the object; every id in a path or an
// answer is encrypted for the caller. Work for the backup daemon starts
// after the commit and the answer: what cannot be sent now waits in the
// database for the next start of due work.

#include <nlohmann/json_fwd.hpp>

#include <string>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Backups {
public:
    static unsigned addRoutes(HttpRouter& router);
    // The backups of one object of the kind, or of every object of the kind
    // of the account when the path names none.
    static void getList(const std::string& kind, HttpRequest& request);
    static void create(const std::string& kind, HttpRequest& request, nlohmann::json& body);
    static void listJobs(HttpRequest& request);
    static void getDetails(const std::string& kind, HttpRequest& request);
    static void restore(const std::string& kind, HttpRequest& request, nlohmann::json& body);
    static void remove(const std::string& kind, HttpRequest& request);
    static void getRestoreDetails(HttpRequest& request);
    static void listRestores(const std::string& kind, HttpRequest& request);
};

} // namespace RestApi1
