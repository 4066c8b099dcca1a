#pragma once
// The parsed answer of an HttpClient request: status line, headers keyed by
// their lower-case names, the body, and on demand the targets of the Link
// headers. Filled line by line by exactly one transfer, then read; one thread
// at a time. Copyable, so that asynchronous fetchers can keep the answer
// beyond their result callback.

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <map>
#include <string>

class HttpResult : public cURLresult {
public:
    using linkParams_t = std::map<std::string, std::string>;
    using links_t = std::map<std::string, linkParams_t>;

    HttpResult() = default;
    HttpResult(const HttpResult&) = default;
    HttpResult& operator=(const HttpResult&) = default;
    ~HttpResult() override;

    // The line begins with "HTTP/" (any case): the first line of an answer,
    // never a header, whatever else it holds (a reason phrase may have a
    // colon).
    static bool isStatusLine(const char* line, size_t length);
    // A header line (name and value trimmed) or a continuation line (first
    // byte blank or tab: empty name, the trimmed line as value).
    static bool splitHeaderLine(const char* line, size_t length, std::string& name, std::string& value);
    // "HTTP/1.1 200 OK": false for anything else. A status code that is no
    // int throws the standard conversion failure ("stoi").
    static bool parseFirstResponseLine(const char* line, size_t length, Http::Version& version, int& status,
                                       std::string& reason);
    // Simplified RFC 8288: target -> parameters; malformed entries skipped.
    static links_t parseLinks(const std::string& header);

    size_t readHeaderLine(char* data, size_t size, size_t count) override;

    // A repeated name gets its values joined by ","; an empty name continues
    // the header received last.
    void addHeader(const std::string& name, const std::string& value);

    const std::map<std::string, std::string>& getHttpHeaders() const { return httpHeaders; }
    Http::Version getVersion() const { return version; }
    int getStatus() const { return status; }
    const std::string& getStatusTxt() const { return statusTxt; }
    // Exact, lower-case name; StringUtil::emptyString when absent.
    const std::string& getHeader(const std::string& name) const;
    // The first target in byte-wise order whose Link parameter param equals
    // value; StringUtil::emptyString when none. Parses the Link headers on
    // the first call that finds any; not for concurrent readers.
    const std::string& findLinkByParam(const std::string& param, const std::string& value);

private:
    std::map<std::string, std::string> httpHeaders;
    std::string lastHeaderName;
    Http::Version version = Http::HTTP_11;
    int status = 0;
    std::string statusTxt;
    links_t links;
};

// A result whose body may grow to a limit: a larger answer ends the
// transfer (the client's perform fails), so that a hostile or broken peer
// cannot fill the caller's memory; over() then tells why it ended.
class BoundedHttpResult : public HttpResult {
public:
    explicit BoundedHttpResult(size_t limit) : _limit(limit) {}
    size_t readBody(char* data, size_t size, size_t count) override
    {
        if (getBody().size() + size * count > _limit) {
            _over = true;
            return 0;
        }
        return HttpResult::readBody(data, size, count);
    }
    bool over() const { return _over; }

private:
    size_t _limit;
    bool _over = false;
};
