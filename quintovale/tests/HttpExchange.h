#pragma once
// One request of a panel test over a fresh connection to the test HTTP
// server: the text a client writes, and the answer read back with its body
// taken as JSON where it is JSON.

#include "HttpTestSupport.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace httptest {

struct JsonReply {
    int status = 0; // 0: no answer in time
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    nlohmann::json doc; // the body as JSON, discarded when it is none
    // The problem document's "detail", empty when there is none.
    std::string detail() const
    {
        return doc.is_object() && doc.contains("detail") && doc["detail"].is_string() ? doc.value("detail", "") : "";
    }
};

// The head lines that frame a body: its type (left out when empty) and its
// length.
inline std::string bodyHeaders(const std::string& body, const std::string& type = "")
{
    return (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// A request as a JSON client writes it: the request line, Host, Accept, the
// header lines given (each without its line end) and what follows the head
// (body framing lines, the empty line is added, then the body).
inline std::string jsonRequest(const std::string& method, const std::string& target, const std::string& host,
                               const std::vector<std::string>& headers = {}, const std::string& framing = "",
                               const std::string& body = "")
{
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: application/json\r\n";
    for (const auto& h : headers)
        req += h + "\r\n";
    return req + framing + "\r\n" + body;
}

inline JsonReply jsonReplyOf(const std::optional<Response>& r)
{
    JsonReply out;
    if (!r)
        return out;
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    out.doc = nlohmann::json::parse(r->body, nullptr, false);
    return out;
}

// Writes the request on a new connection and reads one answer, waiting at
// most seconds for it.
inline JsonReply exchange(Server& server, const std::string& request, double seconds = 5.0)
{
    Client c(server);
    EXPECT_TRUE(c.send(request));
    return jsonReplyOf(c.next(false, seconds));
}

} // namespace httptest
