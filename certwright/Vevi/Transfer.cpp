#include "Vevi/Transfer.h"

#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

using json = nlohmann::json;

namespace Vevi {

std::unique_ptr<Transfer> Transfer::instance;
int Transfer::budgetSeconds = Transfer::defaultBudgetSeconds;
bool Transfer::budgetSet = false;
std::chrono::steady_clock::time_point Transfer::deadline;

namespace {

constexpr size_t shownLength = 200;

// The parts of a URL as libcurl itself reads them, so that the check and
// the transfer cannot disagree about scheme or host.
struct UrlParts {
    bool parsed = false;
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;
};

struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }

    bool set(const std::string& url)
    {
        return handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    std::string get(CURLUPart part, unsigned int flags = 0) const
    {
        char* text = nullptr;
        if (curl_url_get(handle, part, &text, flags) != CURLUE_OK || !text)
            return {};
        std::string out(text);
        curl_free(text);
        return out;
    }
    UrlParts parts() const
    {
        UrlParts p;
        p.parsed = true;
        p.url = get(CURLUPART_URL);
        p.scheme = get(CURLUPART_SCHEME);
        std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return tolower(c); });
        p.host = get(CURLUPART_HOST);
        std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return tolower(c); });
        p.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
        return p;
    }
};

UrlParts partsOf(const std::string& url)
{
    CurlUrl u;
    if (!u.set(url))
        return {};
    return u.parts();
}

bool isLoopback(std::string host)
{
    if (host == "localhost")
        return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1
               && memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An answer that stops being read at its limits: the transfer fails as soon
// as the body or the headers grow beyond them, whatever length the peer
// announced.
class BoundedResult : public HttpResult {
public:
    BoundedResult(size_t limit, const std::string& url) : limit(limit), url(url) {}

    size_t readBody(char* data, size_t size, size_t count) override
    {
        if (size * count > limit - _body.size())
            throw std::runtime_error(StringUtil::sprintf("The answer from '%s' is larger than %zu bytes",
                                                         Transfer::shown(url).c_str(), limit));
        return HttpResult::readBody(data, size, count);
    }

    size_t readHeaderLine(char* data, size_t size, size_t count) override
    {
        headerBytes += size * count;
        if (headerBytes > Transfer::headerLimit)
            throw std::runtime_error(StringUtil::sprintf("The headers from '%s' are larger than %zu bytes",
                                                         Transfer::shown(url).c_str(), Transfer::headerLimit));
        return HttpResult::readHeaderLine(data, size, count);
    }

private:
    size_t limit;
    size_t headerBytes = 0;
    const std::string& url;
};

} // namespace

Transfer& Transfer::ofRun()
{
    if (!instance)
        instance.reset(new Transfer());
    return *instance;
}

void Transfer::setBudget(int seconds)
{
    budgetSeconds = seconds;
    budgetSet = true;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

Transfer::Transfer() : client(std::make_unique<HttpClient>()) {}

Transfer::~Transfer() = default;

std::string Transfer::shown(const std::string& text)
{
    std::string out = text.size() <= shownLength ? text : text.substr(0, shownLength) + "...";
    // A line break or NUL from a peer would end or split the message.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

json Transfer::parse(const std::string& text)
{
    // Dropping deeper values while parsing keeps every later walk over the
    // document (copies, comparisons, the result's serialisation) shallow.
    return json::parse(text, [](int depth, json::parse_event_t, json&) { return depth <= maxJsonDepth; });
}

HttpResult Transfer::exchange(const Request& request)
{
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        HttpResult result = once(request, url);
        // A signed request goes where it was signed for, or nowhere.
        if (request.method == Http::POST || !isRedirect(result.getStatus()))
            return result;
        const std::string& location = result.getHeader("location");
        if (location.empty())
            return result;
        if (hop >= maxRedirects)
            throw std::runtime_error(
                StringUtil::sprintf("More than %d redirects from '%s'", maxRedirects, shown(request.url).c_str()));
        CurlUrl target;
        if (!target.set(url) || !target.set(location))
            throw std::runtime_error(StringUtil::sprintf("Refusing the redirect from '%s' to '%s': not a URL",
                                                         shown(url).c_str(), shown(location).c_str()));
        const UrlParts from = partsOf(url);
        const UrlParts to = target.parts();
        if (to.scheme != from.scheme || to.host != from.host || to.port != from.port)
            throw std::runtime_error(StringUtil::sprintf(
                "Refusing the redirect from '%s' to '%s': only the same scheme and host are followed",
                shown(url).c_str(), shown(to.url).c_str()));
        url = to.url;
    }
}

HttpResult Transfer::once(const Request& request, const std::string& url)
{
    // A URL libcurl cannot read at all is left to it, so that it fails with
    // its own text; a readable one must be https.
    const UrlParts parts = partsOf(url);
    const bool plainAllowed = request.plain == Plain::LOOPBACK_ALLOWED && parts.scheme == "http" && isLoopback(parts.host);
    if (parts.parsed && parts.scheme != "https" && !plainAllowed)
        throw std::runtime_error(
            StringUtil::sprintf("Refusing URL '%s': only https is used with a certificate authority", shown(url).c_str()));

    if (!budgetSet)
        setBudget(budgetSeconds);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        throw std::runtime_error(StringUtil::sprintf("The run's time budget of %d s is used up; '%s' was not asked",
                                                     budgetSeconds, shown(url).c_str()));

    client->reset();
    client->setUrl(url, request.method);
    if (request.userAgent)
        client->setUserAgent(request.userAgent);
    client->setOpt(CURLOPT_PROTOCOLS_STR, plainAllowed ? "http,https" : "https");
    client->setOpt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    client->setOpt(CURLOPT_FOLLOWLOCATION, 0L);
    client->setOpt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left, cURLpp::_dfltTimeout * 1000LL)));
    if (request.method == Http::POST) {
        client->setContentType(request.contentType);
        client->setData(request.body, true);
    }
    BoundedResult result(request.limit, url);
    try {
        client->execute(&result);
    } catch (const std::exception&) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(StringUtil::sprintf("The run's time budget of %d s ran out while waiting for '%s'",
                                                         budgetSeconds, shown(url).c_str()));
        throw;
    }
    return result;
}

} // namespace Vevi
