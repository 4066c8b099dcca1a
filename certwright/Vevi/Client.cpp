/*
 * Carries out the account, order, authorization, challenge and certificate steps against one
 * authority. Each step builds a payload and passes through signedRequest() to doRequest(), which
 * signs, sends and repeats on a rejected nonce. accountRequest() and orderRequest() sit on top and
 * feed the answer back into the caller's object. The nonce and the retry time are shared by all
 * calls, since each answer may replace them. An account needs its URL, from newAccount() or
 * loadAccount(), before any other step, because that URL is the "kid" the later requests are
 * signed with.
 */
#include "Vevi/Client.h"

#include "Vevi/Account.h"
#include "Vevi/Authorization.h"
#include "Vevi/Directory.h"
#include "Vevi/Exception.h"
#include "Vevi/Order.h"

#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/Jws.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <strings.h>
#include <ctime>
#include <stdexcept>

using json = nlohmann::json;

namespace Vevi {

const char* const Client::userAgent = "Quintovale certwright.vevi (3.3.0)";

namespace {
const char* const problemType = "application/problem+json";

// Sleeps the full time even when signals arrive: nanosleep stores the rest in "left" and the loop
// continues with it. For 1500 ms that starts as 1 s and 500000000 ns.
void pause(long milliseconds)
{
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

json parseBody(const HttpResult& result)
{
    return Transfer::parse(result.getBody());
}

// DNS names compare without regard to case, other identifiers exactly.
bool sameIdentifier(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    auto ta = a.find("type"), tb = b.find("type"), va = a.find("value"), vb = b.find("value");
    // Identifiers without a value match nothing, not even each other, so an incomplete answer
    // cannot pass as one of the names asked for.
    if (va == a.end() || vb == b.end())
        return false;
    const std::string typeA = ta == a.end() ? std::string() : ta->second;
    const std::string typeB = tb == b.end() ? std::string() : tb->second;
    if (typeA != typeB)
        return false;
    // The sizes are compared first because strcasecmp stops at a NUL byte: without that, a name
    // with an embedded NUL could equal its shorter beginning.
    if (typeA == "dns")
        return va->second.size() == vb->second.size() && strcasecmp(va->second.c_str(), vb->second.c_str()) == 0;
    return va->second == vb->second;
}

std::string valueOf(const std::map<std::string, std::string>& identifier)
{
    // Used for messages only, hence the pass through Transfer::shown(); a missing value gives an
    // empty string.
    auto it = identifier.find("value");
    return it == identifier.end() ? std::string() : Transfer::shown(it->second);
}

// An authorization proves control of one of the order's names; for a
// wildcard name the authority authorizes its base name (RFC 8555, 7.1.3).
bool coveredBy(const Order& order, const Authorization& authorization)
{
    const auto& id = authorization.getIdentifier();
    for (const auto& asked : order.getIdentifiers()) {
        if (sameIdentifier(asked, id))
            return true;
        auto value = asked.find("value");
        if (value != asked.end() && value->second.rfind("*.", 0) == 0) {
            auto base = asked;
            base["value"] = value->second.substr(2);
            if (sameIdentifier(base, id))
                return true;
        }
    }
    return false;
}

// The media type of an answer without its parameters: servers send problem
// documents as "application/problem+json; charset=utf-8" as well.
bool isProblemDocument(const HttpResult& result)
{
    std::string type = result.getHeader("content-type");
    // Without a semicolon find() gives npos and substr() keeps the whole value. The trim removes
    // blanks left before the semicolon, as in "application/problem+json ; charset=utf-8".
    type = type.substr(0, type.find(';'));
    StringUtil::trim(type, " \t");
    return strcasecmp(type.c_str(), problemType) == 0;
}
} // namespace

Client::Client(Directory* directory) : directory(directory), transfer(Transfer::ofRun()) {}

Client::~Client() = default;

// Hands out the stored nonce, or fetches one with a HEAD request when none is held. It does not
// mark the nonce as used; doRequest() replaces it after each answer. The reference is to the
// member, so its content changes with the next request.
const std::string& Client::getReplayNonce()
{
    if (!nonce.empty())
        return nonce;
    Transfer::Request request;
    request.url = directory->getNewNonce();
    request.method = Http::HEAD;
    request.userAgent = userAgent;
    HttpResult result = transfer.exchange(request);
    if (result.getStatus() != 200)
        throw std::runtime_error(StringUtil::sprintf("Vevi::Client: Failed to load anti replay nonce: Status: %d: %s",
                                                     result.getStatus(), result.getStatusTxt().c_str()));
    nonce = result.getHeader("replay-nonce");
    return nonce;
}

// Signs and sends one request, starting over with a new nonce as long as the authority answers
// badNonce. It returns 2xx answers and also error answers without a problem document, so a caller
// must still check the status, as signedRequest() does. Other problem documents become an
// Exception.
HttpResult Client::doRequest(const TlsKey& key, const std::string& url,
                             const std::map<std::string, std::string>& extra, const json& payload, size_t limit)
{
    auto kid = extra.find("kid");
    if (kid != extra.end()) {
        if (extra.count("jws"))
            throw Exception(StringUtil::sprintf("Error on VEVI request '%s': both 'kid' and 'jws' submitted!", url.c_str()),
                            true, "");
        // An account that has not received its URL yet ends here, before a nonce is spent on it.
        if (kid->second.empty())
            throw Exception(StringUtil::sprintf("Error on VEVI request '%s': missing/empty 'kid' URL", url.c_str()), true,
                            "");
    }
    for (size_t attempt = 1;; ++attempt) {
        // A copy, because the member is overwritten below. Signing has to happen inside the loop:
        // the nonce is part of the protected header, so a new nonce needs a new signature.
        const std::string useNonce = getReplayNonce();
        Jwk jwk(key);
        // The algorithm follows the account key: ES256 for an EC key, RS256 for any other.
        Jws jws(jwk.getKeyType() == Jwk::KTY_EC ? Jws::ES256 : Jws::RS256);
        jws.addProtectedHeader("nonce", useNonce);
        jws.addProtectedHeader("url", url);
        for (const auto& [name, value] : extra)
            jws.addProtectedHeader(name, value);
        jws.setPayload(payload);
        // Without a "kid" the authority cannot know the key yet, so the public key is embedded in
        // the header.
        jws.sign(jwk, kid == extra.end());
        const json flattened = jws.dump();

        Transfer::Request request;
        request.url = url;
        request.method = Http::POST;
        request.userAgent = userAgent;
        request.contentType = "application/jose+json";
        request.body = flattened.dump();
        request.limit = limit;
        HttpResult result;
        try {
            result = transfer.exchange(request);
        } catch (...) {
            Log::logf(Log::INFO, 0, nullptr, 0, "POST request failed; URL='%s'", url.c_str());
            throw;
        }

        // Taken before the status is looked at, because error answers bring a nonce too, and the
        // retry after badNonce relies on it. If the header is absent the member becomes empty and
        // the next getReplayNonce() fetches one.
        nonce = result.getHeader("replay-nonce");
        const std::string& retry = result.getHeader("retry-after");
        // An answer without Retry-After leaves the earlier value in place.
        if (!retry.empty())
            retryAfter = parseRetryAfter(retry);

        const int status = result.getStatus();
        if (status >= 200 && status <= 299)
            return result;
        // Left to signedRequest(), which builds the error from the status or from whatever the
        // body holds.
        if (!isProblemDocument(result))
            return result;

        Error problem(parseBody(result));
        if (problem.getTypeWoUrn() != "badNonce") {
            if (Log::wants(Log::DEBUG, 0))
                Log::log(Log::DEBUG, 0, nullptr, 0, "Request Contents: " + flattened.dump(2));
            Log::logf(Log::ERR, 0, nullptr, 0, "Error on VEVI request '%s': %s", url.c_str(),
                      problem.getDetail().c_str());
            if (Log::wants(Log::DEBUG, 0))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Vevi Error: %s", static_cast<json>(problem).dump(2).c_str());
            throw Exception(
                StringUtil::sprintf("Error on VEVI request '%s': %s", url.c_str(), problem.getDetail().c_str()),
                problem, true, retry);
        }
        Log::log(Log::DEBUG, 0, nullptr, 0, "Invalid nonce -> trying again!");
        // Tested before the pause, so the last failure is reported at once: 10 attempts have 9
        // pauses of 50 ms between them, 450 ms in all.
        if (attempt >= nonceAttempts) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Invalid nonce, tried %zu times, abort", nonceAttempts);
            throw Exception(StringUtil::sprintf("Invalid nonce, tried %zu times, abort '%s': %s", nonceAttempts,
                                                url.c_str(), problem.getDetail().c_str()),
                            problem, true, retry);
        }
        pause(noncePauseMs);
    }
}

// An answer with an error status but without a problem document (an HTML
// error page from a proxy, for one) is no resource: reading it as one would
// report a failed request as success.
HttpResult Client::signedRequest(const TlsKey& key, const std::string& url,
                                 const std::map<std::string, std::string>& extra, const json& payload, size_t limit)
{
    // What comes back is either a 2xx answer or an error that was not labelled as a problem
    // document; labelled ones have already been thrown.
    HttpResult result = doRequest(key, url, extra, payload, limit);
    const int status = result.getStatus();
    if (status >= 200 && status <= 299)
        return result;
    // Server errors and 429 may pass with time, so 503 and 429 are reported as temporary, while
    // 404 or 403 are final.
    const bool temporary = status >= 500 || status == 429;
    const std::string& retry = result.getHeader("retry-after");
    // A problem document under a media type with parameters is still one.
    json body;
    // A body that is not JSON, such as an HTML page, leaves "body" null, and the status line
    // serves as the message below.
    try {
        body = Transfer::parse(result.getBody());
    } catch (const json::exception&) {
    }
    if (body.is_object() && (body.contains("type") || body.contains("detail"))) {
        Error problem(body);
        // A problem without detail would give an empty message, so it falls through to the one
        // with the status.
        if (!problem.getDetail().empty())
            throw Exception(
                StringUtil::sprintf("Error on VEVI request '%s': %s", url.c_str(), problem.getDetail().c_str()), problem,
                !temporary, retry);
    }
    throw Exception(StringUtil::sprintf("Error on VEVI request '%s': Status: %d: %s", url.c_str(), status,
                                        result.getStatusTxt().c_str()),
                    !temporary, retry);
}

// Signs with the account's own key and lets the account take over the answer. "extra" stays empty
// while the account has no URL and holds the "kid" afterwards.
HttpResult Client::accountRequest(Account& account, const std::string& url,
                                  const std::map<std::string, std::string>& extra, const json& payload)
{
    HttpResult result = signedRequest(account.getPrivateKey(), url, extra, payload);
    json body = parseBody(result);
    try {
        account.update(body);
    } catch (...) {
        // Asking the log level first avoids writing out the whole body when nobody would see it.
        if (Log::wants(Log::DEBUG, 0))
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Response data: %s", body.dump().c_str());
        throw;
    }
    return result;
}

HttpResult Client::orderRequest(const Account& account, Order& order, const std::string& url, const json& payload)
{
    HttpResult result = signedRequest(account.getPrivateKey(), url, {{"kid", account.getUrl()}}, payload);
    json body = parseBody(result);
    // What the order was for before the answer: the names asked for, or the
    // ones of the stored order. An answer may not add to them.
    const auto asked = order.getIdentifiers();
    try {
        order.update(body);
    } catch (...) {
        if (Log::wants(Log::DEBUG, 0))
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Response data: %s", body.dump().c_str());
        throw;
    }
    // The check goes one way: each name in the answer must have been asked for, but an answer that
    // lists fewer names passes. If "a.example" was asked for, an answer with "A.example" passes
    // and one that adds "b.example" is refused.
    for (const auto& id : order.getIdentifiers())
        if (std::none_of(asked.begin(), asked.end(), [&id](const auto& a) { return sameIdentifier(a, id); }))
            throw Exception(StringUtil::sprintf("Refusing the order from '%s': it names '%s', which was not asked for",
                                                Transfer::shown(url).c_str(), valueOf(id).c_str()),
                            true, "");
    return result;
}

void Client::takeAccountHeaders(Account& account, HttpResult& result, const std::string& url)
{
    // Values the account already has win; headers only fill the gaps. The same holds for the
    // agreement and the id below.
    if (account.url.empty())
        account.url = result.getHeader("location");
    // Every later request is signed for the account URL: an account without
    // one is no account the panel could use.
    if (account.url.empty())
        throw Exception(StringUtil::sprintf("The answer from '%s' carries no account URL (Location)",
                                            Transfer::shown(url).c_str()),
                        true, "");
    if (account.agreement.empty())
        account.agreement = result.findLinkByParam("rel", "terms-of-service");
    if (account.id.empty())
        account.id = result.getHeader("boulder-requester");
}

// No "kid" is given, as the URL that would serve as one only comes with this answer. The headers
// are read after the body has updated the account, so they fill only what the body left empty.
void Client::newAccount(Account& account)
{
    const std::string& url = directory->getNewAccount();
    HttpResult result = accountRequest(account, url, {}, account.getRequestJson(true, url));
    takeAccountHeaders(account, result, url);
}

void Client::loadAccount(Account& account)
{
    json payload = account.getRequestJson(false, "");
    // Makes the authority look the account up by its key and answer with an error if there is
    // none, instead of creating one (RFC 8555, 7.3.1). This is how a lost account URL is recovered
    // from the key.
    payload["onlyReturnExisting"] = true;
    HttpResult result = accountRequest(account, directory->getNewAccount(), {}, payload);
    takeAccountHeaders(account, result, directory->getNewAccount());
}

// Goes to the account's own URL, so that URL must be known; an empty one is refused in
// doRequest(). No headers are read, as the URL cannot be new.
void Client::editAccount(Account& account)
{
    accountRequest(account, account.getUrl(), {{"kid", account.getUrl()}}, account.getRequestJson(false, ""));
}

// The answer updates the account object as well, so its state afterwards is the one the authority
// reported.
void Client::deactivateAccount(Account& account)
{
    accountRequest(account, account.getUrl(), {{"kid", account.getUrl()}}, json{{"status", "deactivated"}});
}

} // namespace Vevi

namespace Vevi {

void Client::newOrder(const Account& account, Order& order)
{
    json payload = order.getRequestJson();
    // at() throws if the member is missing altogether; the test below handles one that is present
    // but empty.
    const json& identifiers = payload.at("identifiers");
    if (identifiers.is_null() || identifiers.empty())
        throw Exception("Empty identifiers found in order -> not requesting anything", true, "");
    const std::string& url = directory->getNewOrder();
    HttpResult result = orderRequest(account, order, url, payload);
    // A URL the order already has is kept, and Location is not looked at.
    if (!order.getUrl().empty())
        return;
    const std::string& location = result.getHeader("location");
    if (location.empty())
        return;
    // Every later step of the order is signed for this URL and sent there:
    // one that could not be used is refused now, before the panel stores it.
    const std::string resolved = Transfer::resolve(url, location);
    if (!Transfer::isHttps(resolved))
        throw Exception(StringUtil::sprintf("Refusing the order URL '%s' from '%s': only https is used with a "
                                            "certificate authority",
                                            Transfer::shown(location).c_str(), Transfer::shown(url).c_str()),
                        true, "");
    order.setUrl(resolved);
}

void Client::finalizeOrder(const Account& account, Order& order, const std::string& csr)
{
    // The CSR is sent as given, so the caller must already have it in the form the protocol wants:
    // base64url of the DER encoding (RFC 8555, 7.4).
    orderRequest(account, order, order.getFinalize(), json{{"csr", csr}});
}

void Client::updateOrder(const Account& account, Order& order)
{
    // The null payload stands for a plain read of the resource, which the protocol also does by
    // signed POST (RFC 8555, 6.3).
    orderRequest(account, order, order.getUrl(), json());
}

Authorization Client::loadAuthorization(const Account& account, const std::string& url)
{
    HttpResult result = signedRequest(account.getPrivateKey(), url, {{"kid", account.getUrl()}}, json());
    return Authorization(parseBody(result));
}

// The result can be shorter than "urls", so positions in the two lists need not correspond; an
// empty list may mean that every load failed.
std::list<Authorization> Client::loadAuthorizations(const Account& account, const std::vector<std::string>& urls)
{
    std::list<Authorization> loaded;
    for (const auto& url : urls) {
        try {
            loaded.push_back(loadAuthorization(account, url));
        } catch (const Transfer::BudgetSpent&) {
            // The others would be refused as well, and a run that answered
            // with part of its authorizations would look complete.
            throw;
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to load authorization '%s': %s", url.c_str(), e.what());
        }
    }
    return loaded;
}

std::list<Authorization> Client::loadAuthorizations(const Account& account, const Order& order)
{
    const auto& urls = order.getAuthorizations();
    // Checked before the first request goes out: 100 URLs are accepted, 101 are refused.
    if (urls.size() > maxAuthorizations)
        throw Exception(StringUtil::sprintf("Refusing the order: it lists %zu authorizations, more than %zu",
                                            urls.size(), maxAuthorizations),
                        true, "");
    std::list<Authorization> loaded;
    for (const auto& url : urls) {
        try {
            loaded.push_back(loadAuthorization(account, url));
        } catch (const Transfer::BudgetSpent&) {
            // The others would be refused as well, and a run that answered
            // with part of its authorizations would look complete.
            throw;
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to load authorization '%s': %s", url.c_str(), e.what());
            // Needed because nothing was appended: the check below would otherwise look at the
            // previous authorization, or at back() of an empty list. That check stands outside the
            // try block so that its refusal ends the call instead of being logged as one failed
            // load.
            continue;
        }
        // A record for a name the order does not hold would have the panel
        // publish proof for a name nobody asked to certify.
        if (!coveredBy(order, loaded.back()))
            throw Exception(
                StringUtil::sprintf("Refusing the authorization '%s': it is for '%s', which the order does not name",
                                    Transfer::shown(url).c_str(), valueOf(loaded.back().getIdentifier()).c_str()),
                true, "");
    }
    return loaded;
}

Date Client::respondChallenge(const Account& account, const std::string& url)
{
    // The empty object matters: it tells the authority to start validating, where a null payload
    // would only read the challenge (RFC 8555, 7.5.1).
    signedRequest(account.getPrivateKey(), url, {{"kid", account.getUrl()}}, json::object());
    return retryAfter;
}

std::list<TlsCert> Client::fetchCertificate(const Account& account, Order& order)
{
    // A chain gets its own size limit in place of the default for answers. The order must already
    // carry its certificate URL.
    HttpResult result = signedRequest(account.getPrivateKey(), order.getCertificate(), {{"kid", account.getUrl()}},
                                      json(), Transfer::chainLimit);
    const std::string& contentType = result.getHeader("content-type");
    auto pieces = StringUtil::split<std::vector<std::string>>(contentType, ";", true, false);
    // Only the part before the first semicolon counts, so "application/pem-certificate-chain;
    // charset=utf-8" is accepted without a log entry. Another type is logged but does not stop the
    // parsing.
    std::string mediaType = pieces.empty() ? std::string() : pieces.front();
    StringUtil::trim(mediaType, " \t\n\f\r\v");
    if (mediaType != "application/pem-certificate-chain")
        Log::logf(Log::ERR, 0, nullptr, 0, "Invalid content-type detected ('%s') trying to parse certificate anyway...",
                  contentType.c_str());
    return TlsCert::loadChain(result.getBody());
}

} // namespace Vevi
