#pragma once
// An answer to an HttpRequest. serialize() writes the status line, the header
// block and the body into the connection's output and carries the policy of
// every answer: Server, keep-alive accounting, Date, nosniff, gzip, framing,
// HSTS and the CORS origin echo.
//
// A response belongs to one handler on one thread. A chunked response may be
// answered several times: the first answer writes the head, each later one
// the data added since, and an answer with an empty body ends the stream.
// serialize() reads and decrements the connection's keep-alive count without
// a lock, so the answers of one connection must not run on two threads at
// once.

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/Http/Http.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <sys/uio.h>
#include <vector>

class HttpRequest;

class HttpResponse : public SerializableInterface {
public:
    // The response must not outlive the request.
    explicit HttpResponse(const HttpRequest& request);
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse() override;

    // Throws std::runtime_error "No connection (invalid use?)" for a request
    // without connection and std::out_of_range for a status without reason
    // phrase, in both cases before anything is written.
    void serialize(ChunkQueue& out) const override;

    // A small answer's bytes as they lie, for one write without a queue:
    // the head (in a buffer of the calling thread, valid until it builds
    // the next) and the body's pieces. False, with nothing done, for what
    // takes the queue's way (see serialize): a stream, HTTP/0.9, a file, a
    // large body. After true the caller writes the pieces (or copies what it
    // cannot write) before it calls lentSent(), which drops the body. A
    // class with a serialize() of its own answers false here too.
    struct Lent {
        static constexpr int maxPieces = Socket::maxSendPieces;
        struct iovec iov[maxPieces];
        int count = 0;
        size_t total = 0;
    };
    virtual bool lend(Lent& pieces) const;
    void lentSent() const;

    void setStatus(Http::Status status) { this->status = status; }
    Http::Status getStatus() const { return status; }
    // There is no way back to a plain body.
    void setChunked() { isChunked = true; }
    bool chunked() const { return isChunked; }
    // The handler compressed the body itself and adds Content-Encoding.
    void setCompressed(bool compressed) { isCompressed = compressed; }
    void contentType(std::string type);
    // Replaces an earlier value of the same (case-sensitive) name.
    void addHeader(std::string name, std::string value);

    size_t add(const std::string& data);
    size_t add(std::string* data);
    size_t add(std::vector<unsigned char>* data);
    size_t add(OutputPiece::Ptr piece);
    // Borrowed: valid until the response has been sent.
    size_t add(const char* data, size_t length);
    // The queue closes the descriptor when the chunk is done.
    size_t add(int fd, size_t length);

    bool empty() const;
    uint64_t getBytesTx() const { return bytesTx; }

    // Once at start, before serving.
    static void setServerSoftware(std::string software);

    // A JSON answer's text as addJsonBody writes it (without its line
    // feed): indented by 2 when the request parameter "nice" is "1".
    static std::string jsonText(const HttpRequest& request, const nlohmann::json& value);

protected:
    // Appends the status line and the header block (for HTTP/1.0 and
    // later) and carries their policy; returns the body size it announced
    // (npos for a stream).
    size_t writeHead(std::string& h, size_t bodySize) const;
    // The kept bytes (see add) go to the front of the body.
    void flushInline() const;

    // The JSON text and a separate "\n" chunk, indented by 2 when the
    // request parameter "nice" is "1".
    void addJsonBody(const nlohmann::json& value);

    mutable bool headersSent = false;
    std::map<std::string, std::string> headers;
    bool isChunked = false;
    mutable bool isCompressed = false;
    std::string type;
    mutable ChunkQueue body;
    // A small text added to an empty body is kept here, in front of
    // whatever is added after it: a tiny answer's body then costs no copy
    // on the heap and no chunk storage. Whatever reads the body as a queue
    // calls flushInline() first.
    mutable char _inline[128];
    mutable uint16_t _inlineLength = 0;
    mutable uint64_t bytesTx = 0;
    const HttpRequest& request;
    Http::Status status = Http::OK;

    static std::string _serverSoftware;
};

// The interim "100 Continue" line for a client that sent
// "Expect: 100-continue".
class HttpResponseContinue : public HttpResponse {
public:
    explicit HttpResponseContinue(const HttpRequest& request);
    ~HttpResponseContinue() override;
    void serialize(ChunkQueue& out) const override;
    bool lend(Lent&) const override { return false; }
};

class HttpResponseJson : public HttpResponse {
public:
    explicit HttpResponseJson(const HttpRequest& request);
    HttpResponseJson(const HttpRequest& request, const nlohmann::json& value, Http::Status status);
    ~HttpResponseJson() override;

    // Indented when the request parameter "nice" is "1". Invalid UTF-8 makes
    // the JSON library throw; nothing is appended then.
    void setJson(const nlohmann::json& value) { addJsonBody(value); }
};
