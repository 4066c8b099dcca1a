#include "libtessel/Socket/Http/Http.h"

#include <utility>

namespace Http {

const std::map<Method, std::string> methodNames = {
    {GET, "GET"},
    {POST, "POST"},
    {HEAD, "HEAD"},
    {PATCH, "PATCH"},
    {PUT, "PUT"},
    {DELETE, "DELETE"},
    {OPTIONS, "OPTIONS"},
};

const std::map<std::string, Method> methodByName = {
    {"get", GET},
    {"post", POST},
    {"head", HEAD},
    {"patch", PATCH},
    {"put", PUT},
    {"delete", DELETE},
    {"options", OPTIONS},
};

const std::map<Version, std::string> versionNames = {
    {HTTP_09, "HTTP/0.9"},
    {HTTP_10, "HTTP/1.0"},
    {HTTP_11, "HTTP/1.1"},
    {HTTP_2, "HTTP/2"},
};

const std::map<std::string, Version> versionByName = {
    {"http/0.9", HTTP_09},
    {"http/1.0", HTTP_10},
    {"http/1.1", HTTP_11},
    {"http/2", HTTP_2},
};

const std::map<Status, std::string> statusTexts = {
    {CONTINUE, "Continue"},
    {SWITCHING_PROTOCOLS, "Switching Protocols"},
    {OK, "OK"},
    {CREATED, "Created"},
    {ACCEPTED, "Accepted"},
    {NO_CONTENT, "No Content"},
    {MOVED_PERMANENTLY, "Moved Permanently"},
    {FOUND, "Found"},
    {NOT_MODIFIED, "Not Modified"},
    {BAD_REQUEST, "Bad Request"},
    {UNAUTHORIZED, "Unauthorized"},
    {FORBIDDEN, "Forbidden"},
    {NOT_FOUND, "Not found"},
    {METHOD_NOT_ALLOWED, "Method not allowed"},
    {REQUEST_TIMEOUT, "Request Timeout"},
    {CONFLICT, "Conflict"},
    {LENGTH_REQUIRED, "Length Required"},
    {UNSUPPORTED_MEDIA_TYPE, "Unsupported Media Type"},
    {INTERNAL_SERVER_ERROR, "Internal Server Error"},
    {NOT_IMPLEMENTED, "Not Implemented"},
    {BAD_GATEWAY, "Bad Gateway"},
    {SERVICE_UNAVAILABLE, "Service Unavailable"},
    {VERSION_NOT_SUPPORTED, "Version not supported"},
};

const std::map<Status, std::string> statusDescriptions = {
    {CONTINUE, "Continue request"},
    {SWITCHING_PROTOCOLS, "Switching Protocols"},
    {OK, "The request was successful."},
    {CREATED, "The resource was created successfully."},
    {ACCEPTED, "The request was accepted."},
    {NO_CONTENT, "This resource has no content."},
    {MOVED_PERMANENTLY, "The resource you have requested has moved to another location."},
    {FOUND, "The resource you have requested has temporarily moved to another location."},
    {NOT_MODIFIED, "Not Modified"},
    {BAD_REQUEST, "Your browser sent a request that this server could not understand."},
    {UNAUTHORIZED, "Missing or invalid authentication data."},
    {FORBIDDEN, "You are not allowed to access the requested resource."},
    {NOT_FOUND, "The requested resource couldn't be found."},
    {METHOD_NOT_ALLOWED, "Method not allowed."},
    {REQUEST_TIMEOUT, "No valid request has been received within the expected time."},
    {CONFLICT, "The request could not be completed due to a conflict with the current state of the resource."},
    {LENGTH_REQUIRED, "This request can't be processed without a valid content-length header."},
    {UNSUPPORTED_MEDIA_TYPE, "The request data was submitted in a format the server does not accept or understand."},
    {INTERNAL_SERVER_ERROR, "An internal server error has occured. Please check the log file for more details."},
    {NOT_IMPLEMENTED, "Not Implemented."},
    {BAD_GATEWAY, "A server this one depends on failed to handle the request."},
    {SERVICE_UNAVAILABLE, "The server or the requested resource is currently unavailable. Please try again later."},
    {VERSION_NOT_SUPPORTED, "The requested HTTP version is not supported by this server."},
};

// Every text type is sent as UTF-8 (HttpHandlers adds the charset); a file
// whose extension is not here goes out without a type.
const std::map<std::string, std::string> mimeTypes = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"zip", "application/zip"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ttf", "font/ttf"},
    {"otf", "font/opentype"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"eot", "application/vnd.ms-fontobject"},
};

exception::exception(Status status, const std::string& message)
    : std::runtime_error(message)
    , _status(status)
{
}

exception::exception(Status status, const std::string& message, std::map<std::string, std::string> headers)
    : std::runtime_error(message)
    , _status(status)
    , _headers(std::move(headers))
{
}

exception::~exception() = default;

} // namespace Http
