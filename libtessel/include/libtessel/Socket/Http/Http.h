#pragma once
// The HTTP server's protocol vocabulary: methods, versions and statuses with
// their lookup tables, and the exception that carries a failed request's
// answer. The tables are filled during static initialisation and never change
// afterwards, so any thread reads them without a lock.

#include <map>
#include <stdexcept>
#include <string>

namespace Http {

// Route registration and the HTTP client pass these numbers.
enum Method : int {
    GET = 0,
    POST = 1,
    HEAD = 2,
    PATCH = 3,
    PUT = 4,
    DELETE = 5,
    OPTIONS = 6,
};

enum Version : int {
    HTTP_09 = 0,
    HTTP_10 = 1,
    HTTP_11 = 2,
    HTTP_2 = 3,
};

// The values are the status codes themselves. A status without an entry in
// statusTexts cannot be written: the response writer's lookup throws.
enum Status : int {
    CONTINUE = 100,
    SWITCHING_PROTOCOLS = 101,
    OK = 200,
    CREATED = 201,
    ACCEPTED = 202,
    NO_CONTENT = 204,
    MOVED_PERMANENTLY = 301,
    FOUND = 302,
    NOT_MODIFIED = 304,
    BAD_REQUEST = 400,
    UNAUTHORIZED = 401,
    FORBIDDEN = 403,
    NOT_FOUND = 404,
    METHOD_NOT_ALLOWED = 405,
    REQUEST_TIMEOUT = 408,
    CONFLICT = 409,
    LENGTH_REQUIRED = 411,
    UNSUPPORTED_MEDIA_TYPE = 415,
    INTERNAL_SERVER_ERROR = 500,
    NOT_IMPLEMENTED = 501,
    BAD_GATEWAY = 502,
    SERVICE_UNAVAILABLE = 503,
    VERSION_NOT_SUPPORTED = 505,
};

// What the connection's header-ready and request-complete callbacks report:
// QUEUED means another thread owns the request now and the connection must
// stop reading until it is told to go on. NO_ROUTE (header-ready only): no
// route takes the path, and the connection answers 404 as for an
// Http::exception(NOT_FOUND) from the callback. Scanners send floods of
// such paths, and throwing cost more than the rest of the answer.
enum RouterStatus : int {
    QUEUED = 0,
    HANDLED = 1,
    NO_ROUTE = 2,
};

extern const std::map<Method, std::string> methodNames;
// Keys are lower case; the parser lower-cases the token first.
extern const std::map<std::string, Method> methodByName;
extern const std::map<Version, std::string> versionNames;
extern const std::map<std::string, Version> versionByName;
extern const std::map<Status, std::string> statusTexts;
extern const std::map<Status, std::string> statusDescriptions;
// Lower-case file extension without the dot -> media type.
extern const std::map<std::string, std::string> mimeTypes;

class exception : public std::runtime_error {
public:
    exception(Status status, const std::string& message);
    exception(Status status, const std::string& message, std::map<std::string, std::string> headers);
    exception(const exception&) = default;
    exception& operator=(const exception&) = default;
    ~exception() override;

    Status status() const { return _status; }
    // Extra headers for the answer, such as WWW-Authenticate of a 401.
    const std::map<std::string, std::string>& addHeaders() const { return _headers; }

private:
    Status _status;
    std::map<std::string, std::string> _headers;
};

} // namespace Http
