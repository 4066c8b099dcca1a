#include "libtessel/Socket/Http/HttpClient.h"

#include <stdexcept>

bool HttpClient::_dfltAutoReferer = true;
bool HttpClient::_dfltFollowRedirect = true;
bool HttpClient::_dfltUnrestrictedAuth = false;
long HttpClient::_dfltMaxRedirects = 10;
std::string HttpClient::_dfltUserAgent = "libtessel-curl-client/0.9.1";

HttpClient::HttpClient()
{
    HttpClient::setDefaults();
}

HttpClient::~HttpClient()
{
    resultPtr = nullptr;
    resultOwner.reset();
}

void HttpClient::setDefaults()
{
    cURLpp::setDefaults();
    setOpt(CURLOPT_AUTOREFERER, _dfltAutoReferer ? 1L : 0L);
    setOpt(CURLOPT_FOLLOWLOCATION, _dfltFollowRedirect ? 1L : 0L);
    setOpt(CURLOPT_UNRESTRICTED_AUTH, _dfltUnrestrictedAuth ? 1L : 0L);
    setOpt(CURLOPT_MAXREDIRS, _dfltMaxRedirects);
    setOpt(CURLOPT_USERAGENT, _dfltUserAgent.c_str());
    // A cookie line without a cookie switches the in-memory cookie engine on
    // and adds nothing; the engine and its cookies outlive a reset. The
    // cookie-file option would do the same, but libcurl 7.88 loses the list
    // of file names it keeps for it at every reset.
    setOpt(CURLOPT_COOKIELIST, "Set-Cookie:");
}

void HttpClient::setUrl(const std::string& newUrl, Http::Method newMethod)
{
    url = newUrl;
    setMethod(newMethod);
    setOpt(CURLOPT_URL, url.c_str());
}

void HttpClient::setMethod(Http::Method newMethod)
{
    method = newMethod;
    // The plain methods drop a custom verb left from an earlier choice, so
    // that a second setMethod means what it says.
    switch (newMethod) {
    case Http::GET:
        setOpt(CURLOPT_HTTPGET, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        break;
    case Http::POST:
        setOpt(CURLOPT_POST, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        break;
    case Http::HEAD:
        setOpt(CURLOPT_HTTPGET, 1L);
        setOpt(CURLOPT_NOBODY, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
        break;
    case Http::PATCH:
        setOpt(CURLOPT_POST, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
    case Http::PUT:
        setOpt(CURLOPT_POST, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case Http::DELETE:
        setOpt(CURLOPT_HTTPGET, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case Http::OPTIONS:
        setOpt(CURLOPT_HTTPGET, 1L);
        setOpt(CURLOPT_NOBODY, 1L);
        setOpt(CURLOPT_CUSTOMREQUEST, "OPTIONS");
        break;
    }
}

void HttpClient::addHeader(const std::string& name, const std::string& value)
{
    cURLpp::addHeader(name + ": " + value);
}

void HttpClient::setContentType(const std::string& type)
{
    addHeader("Content-Type", type);
}

void HttpClient::chunked()
{
    addHeader("Transfer-Encoding", "chunked");
}

void HttpClient::setContentLength(long length)
{
    setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
}

void HttpClient::setData(const std::string& data, bool copy)
{
    _writeCb = nullptr;
    // Size first: libcurl then takes the bytes as they are, NULs included.
    setOpt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    if (copy)
        setOpt(CURLOPT_COPYPOSTFIELDS, data.data());
    else
        setOpt(CURLOPT_POSTFIELDS, data.data());
}

void HttpClient::setCookie(const std::string& name, const std::string& value)
{
    // libcurl's cookie store refuses a cookie without a domain, so these go
    // out through the request's own cookie option, set anew for every run.
    if (!plainCookies.empty())
        plainCookies += "; ";
    plainCookies += name + "=" + value;
}

void HttpClient::applyPlainCookies()
{
    if (!plainCookies.empty())
        setOpt(CURLOPT_COOKIE, plainCookies.c_str());
}

void HttpClient::setCookie(const std::string& domain, const std::string& name, const std::string& value,
                           long expires, bool includeSubdomains, const std::string& path, bool secure)
{
    const std::string line = domain + "\t" + (includeSubdomains ? "true" : "false") + "\t" + path + "\t" +
                             (secure ? "true" : "false") + "\t" + std::to_string(expires) + "\t" + name + "\t" +
                             value;
    setOpt(CURLOPT_COOKIELIST, line.c_str());
}

void HttpClient::setAuth(const std::string& user, const std::string& password)
{
    setOpt(CURLOPT_USERNAME, user.c_str());
    setOpt(CURLOPT_PASSWORD, password.c_str());
}

void HttpClient::setAutoReferer(bool on)
{
    setOpt(CURLOPT_AUTOREFERER, on ? 1L : 0L);
}

void HttpClient::setFollowRedirect(bool on)
{
    setOpt(CURLOPT_FOLLOWLOCATION, on ? 1L : 0L);
}

void HttpClient::setUnrestrictedAuth(bool on)
{
    setOpt(CURLOPT_UNRESTRICTED_AUTH, on ? 1L : 0L);
}

void HttpClient::setMaxRedirects(long count)
{
    setOpt(CURLOPT_MAXREDIRS, count);
}

void HttpClient::setUserAgent(const std::string& agent)
{
    setOpt(CURLOPT_USERAGENT, agent.c_str());
}

void HttpClient::setTimeout(long seconds)
{
    setOpt(CURLOPT_TIMEOUT, seconds);
}

void HttpClient::setConnectTimeout(long seconds)
{
    setOpt(CURLOPT_CONNECTTIMEOUT, seconds);
}

void HttpClient::setProtocols(const std::string& schemes)
{
    setOpt(CURLOPT_PROTOCOLS_STR, schemes.c_str());
    setOpt(CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str());
}

void HttpClient::setHeaderCallback(headerCallback_t callback)
{
    headerCallback = std::move(callback);
    // readHeaderLine looks at headerCallback first, so a set one needs no
    // raw route; an empty one sends the lines back to the base's route.
    if (!headerCallback)
        cURLpp::setHeaderCallback(nullptr);
}

void HttpClient::setVersionStatusCallback(versionStatusCallback_t callback)
{
    versionStatusCallback = std::move(callback);
}

void HttpClient::setCompleteCallback(completeCallback_t callback)
{
    completeCallback = std::move(callback);
    cURLpp::setCompleteCallback([this] { complete(); });
}

size_t HttpClient::readHeaderLine(char* data, size_t size, size_t count)
{
    if (!headerCallback)
        return cURLpp::readHeaderLine(data, size, count);
    const size_t n = size * count;
    std::string name, value;
    Http::Version version = Http::HTTP_11;
    int status = 0;
    std::string reason;
    if (HttpResult::isStatusLine(data, n)) {
        if (!HttpResult::parseFirstResponseLine(data, n, version, status, reason))
            throw std::runtime_error("Failed to parse http header line!");
        if (versionStatusCallback)
            versionStatusCallback(version, status, reason);
    } else if (HttpResult::splitHeaderLine(data, n, name, value)) {
        headerCallback(name, value);
    } else if (!(n <= 1 || data[0] == '\r' || data[1] == '\n')) {
        throw std::runtime_error("Failed to parse http header line!");
    }
    return n;
}

HttpResult* HttpClient::execute(HttpResult* result)
{
    // A result left from an asynchronous run must not be fed by this one.
    if (resultOwner) {
        cURLpp::setHeaderCallback(nullptr);
        cURLpp::setDataCallback(nullptr);
        resultPtr = nullptr;
        resultOwner.reset();
    }
    applyPlainCookies();
    return static_cast<HttpResult*>(cURLpp::execute(static_cast<cURLresult*>(result)));
}

void HttpClient::execute()
{
    if (!headerCallback || !completeCallback || !_errorCb)
        throw std::runtime_error(
            "Not all required callbacks set. Required: headerCallback, completeCallback, errorCallback!");
    if (resultOwner) {
        cURLpp::setHeaderCallback(nullptr);
        cURLpp::setDataCallback(nullptr);
        resultPtr = nullptr;
        resultOwner.reset();
    }
    applyPlainCookies();
    cURLpp::execute();
}

void HttpClient::execute(resultCallback_t onResult, errorCallback_t onError)
{
    resultPtr = nullptr;
    resultOwner = std::make_shared<HttpResult>();
    resultPtr = resultOwner.get();
    std::shared_ptr<HttpResult> result = resultOwner;
    cURLpp::setHeaderCallback(
        [result](char* data, size_t size, size_t count) { return result->readHeaderLine(data, size, count); });
    cURLpp::setDataCallback(
        [result](char* data, size_t size, size_t count) { return result->readBody(data, size, count); });
    resultCallback = std::move(onResult);
    cURLpp::setCompleteCallback([this] { complete(); });
    setErrorCallback(std::move(onError));
    applyPlainCookies();
    cURLpp::execute();
}

void HttpClient::complete()
{
    if (resultCallback && resultPtr) {
        // Locals only from here on: the callback may reset, reuse or destroy
        // this client.
        resultCallback_t cb = resultCallback;
        std::shared_ptr<HttpResult> keep = resultOwner;
        const HttpResult& result = *resultPtr;
        cb(result);
        return;
    }
    if (completeCallback) {
        completeCallback_t cb = completeCallback;
        cb();
        return;
    }
    throw std::runtime_error("No complete handler found!");
}

void HttpClient::reset()
{
    freeHeaderList();
    url.clear();
    method = Http::GET;
    forgetCaData();
    forgetResult();
    cURLpp::reset();
    resultPtr = nullptr;
    if (resultOwner) {
        cURLpp::setHeaderCallback(nullptr);
        cURLpp::setDataCallback(nullptr);
        resultOwner.reset();
    }
    setDefaults();
}
