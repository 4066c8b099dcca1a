#pragma once
// The system's HTTP and HTTPS client. One object prepares one request at a
// time on its libcurl easy handle and runs it synchronously (filling an
// HttpResult) or asynchronously on the event loop (callbacks on the loop
// thread), then is destroyed or reset() for the next request.
//
// TLS peer and host verification are on unless a caller switches them off.
// Cookies received live in the client's in-memory cookie store and go back
// where they match, across redirects, later requests and reset().
//
// Threading: one thread at a time. While an asynchronous transfer runs, its
// header and body callbacks run on the loop thread with the multi handle's
// lock held (no starting, resetting or destroying transfers there); the
// result, complete and error callbacks run on the loop thread without it and
// may reset the client, start its next request or destroy it. A client whose
// transfer may still run is destroyed on the loop thread only.

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <functional>
#include <memory>
#include <string>

class HttpClient : private cURLpp {
public:
    using headerCallback_t = std::function<void(const std::string& name, const std::string& value)>;
    using versionStatusCallback_t = std::function<void(Http::Version, int, const std::string&)>;
    using resultCallback_t = std::function<void(const HttpResult&)>;

    static bool _dfltAutoReferer;
    static bool _dfltFollowRedirect;
    static bool _dfltUnrestrictedAuth;
    static long _dfltMaxRedirects;
    static std::string _dfltUserAgent;

    HttpClient();
    ~HttpClient() override;

    using cURLpp::getError;
    using cURLpp::setCaStore;
    using cURLpp::setDataCallback;
    using cURLpp::setErrorCallback;
    using cURLpp::setProgressCallback;
    using cURLpp::sslVerifyHost;
    using cURLpp::sslVerifyPeer;
    using cURLpp::sslVerifyStatus;

    void setUrl(const std::string& url, Http::Method method);
    void setMethod(Http::Method method);
    // Sent as is; a header added twice is sent twice.
    void addHeader(const std::string& name, const std::string& value);
    void setContentType(const std::string& type);
    void chunked();
    void setContentLength(long length);
    // Without copy the caller keeps data alive and unchanged until the
    // transfer has ended.
    void setData(const std::string& data, bool copy);
    // Sent with every later request of this client, to any host, reset()
    // included.
    void setCookie(const std::string& name, const std::string& value);
    void setCookie(const std::string& domain, const std::string& name, const std::string& value, long expires,
                   bool includeSubdomains, const std::string& path, bool secure);
    void setAuth(const std::string& user, const std::string& password);
    void setAutoReferer(bool on);
    void setFollowRedirect(bool on);
    // Credentials also go to the hosts a redirect leads to.
    void setUnrestrictedAuth(bool on);
    void setMaxRedirects(long count);
    void setUserAgent(const std::string& agent);
    void setTimeout(long seconds);
    void setConnectTimeout(long seconds);
    // Schemes the request and its redirects may use, as a comma-separated
    // list ("https").
    void setProtocols(const std::string& schemes);

    // Parsed response headers (name as received, value trimmed; a
    // continuation line comes with an empty name). An empty function goes
    // back to the raw route.
    void setHeaderCallback(headerCallback_t callback);
    // Status lines, while a header callback is set.
    void setVersionStatusCallback(versionStatusCallback_t callback);
    void setCompleteCallback(completeCallback_t callback) override;

    // Blocking; transfer failures throw "Curl easy perform failed: ..." and
    // a response line that cannot be parsed throws its own failure. HTTP
    // error statuses are no failure.
    HttpResult* execute(HttpResult* result);
    // Asynchronous with the caller's header, complete and error callbacks.
    void execute() override;
    // Asynchronous with a result object: exactly one of the two runs, once,
    // on the loop thread. Any HTTP status counts as a result. The result is
    // valid while onResult runs.
    void execute(resultCallback_t onResult, errorCallback_t onError);

    void complete();
    void reset() override;
    void setDefaults() override;
    size_t readHeaderLine(char* data, size_t size, size_t count) override;

private:
    void applyPlainCookies();

    headerCallback_t headerCallback;
    completeCallback_t completeCallback;
    resultCallback_t resultCallback;
    versionStatusCallback_t versionStatusCallback;
    Http::Method method = Http::GET;
    std::string url;
    HttpResult* resultPtr = nullptr;
    // Shared so that a result callback that resets or reuses the client
    // still reads a live result.
    std::shared_ptr<HttpResult> resultOwner;
    // name=value pairs of the two-argument setCookie, "; "-separated.
    std::string plainCookies;
};
