#pragma once
// Monitoring and password suggestions of the browser application. Both run
// on a worker of the server job queue with a pooled database connection.

#include <cstdint>
#include <vector>

namespace DB {
class Connection;
}
class HttpRequest;

namespace App {

// GET /metrics: the text exposition format for scrapers holding a
// read-only API key.
class Metrics {
public:
    Metrics() = delete;
    static void metrics(HttpRequest& request);
};

// GET /app/passwords: ten random words of the session language's
// dictionary.
class Passwords {
public:
    Passwords() = delete;
    static void get(HttpRequest& request);
    // Upper bound of draws per request: a dictionary that cannot yield ten
    // words (one line, no ASCII word under asciiOnly) ends the request.
    static constexpr unsigned maxDraws = 10000;
};

} // namespace App
