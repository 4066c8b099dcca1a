// A small RFC 8555 server for the tests of certwright.vevi, on the library's
// HTTP server over TLS. It checks every signed request it gets (signature,
// "nonce", "url", exactly one of "kid" and "jwk") and can be told to misbehave
// in the ways a real certificate authority or the network in front of it
// does: problem documents, bad nonces, Retry-After, HTML error pages, huge
// answers, redirects (to another host, or wherever a scenario says), required
// external account binding.
//
// Tests share one server. Each test first makes a scenario of its own
// (POST /ctl/scenario with its switches as JSON) and then uses the directory
// https://127.0.0.1:<port>/<id>/directory; everything the scenario received
// can be read back from /ctl/<id>/log.
//
// Usage: vevi_test_server <cert.pem> <key.pem> <port file> [<ca.pem> <ca.key>]
// (the CA, when given, issues the certificates of finalized orders).

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsContext.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

// Problem::type holds just the part after this prefix; handle() joins the two when it writes the
// problem document.
const char* const errorUrn = "urn:ietf:params:acme:error:";

// Bad input throws runtime_error, not Problem, so a caller that wants a particular ACME error has
// to translate it, as the finalize branch does for the CSR.
std::string unbase64url(const std::string& text)
{
    std::vector<unsigned char> out;
    if (!Base64::decode(text, out, true))
        throw std::runtime_error("bad base64url");
    return std::string(out.begin(), out.end());
}

// A file that cannot be opened gives an empty string and no error. The constructor calls this only
// after the same path has been parsed as a certificate.
std::string testsupportRead(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// This is the steady clock: the values do not jump with the system time, but only the difference
// between two log entries means anything.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Two 64-bit numbers make 32 hex digits, and the buffer has one more byte for the terminator. Hex
// digits need no escaping in a path and belong to the base64url alphabet, so the result serves as
// scenario id, nonce and challenge token alike.
std::string randomToken()
{
    static std::mt19937_64 rng{std::random_device{}()};
    char buf[33];
    snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
             static_cast<unsigned long long>(rng()));
    return buf;
}

// A problem the server answers with; carries the HTTP status.
struct Problem {
    // Used twice: as the HTTP status of the answer and as the "status" member of the document.
    int status;
    std::string type;
    std::string detail;
};

// The algorithm comes from the request, so each branch first insists on the matching key type;
// anything but HS256, ES256 and RS256 is refused. HS256 is reached only through checkBinding,
// because verify() turns it away for the outer signature.
bool verifySignature(Jwk& key, const std::string& alg, const std::string& input, const std::string& signature)
{
    if (alg == "HS256") {
        if (key.getKeyType() != Jwk::KTY_OCT)
            return false;
        const auto& secret = key.getKeyOctet();
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLength);
        // The length is compared first, so CRYPTO_memcmp never reads past the end of a short
        // signature.
        return signature.size() == macLength && CRYPTO_memcmp(mac, signature.data(), macLength) == 0;
    }
    // JWS carries an ES256 signature as r and s, 32 bytes each, while OpenSSL verifies a DER
    // structure, so that branch rebuilds it. An RS256 signature is used as it arrives.
    std::string der = signature;
    if (alg == "ES256") {
        if (key.getKeyType() != Jwk::KTY_EC || signature.size() != 64)
            return false;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), 32, nullptr);
        BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()) + 32, 32, nullptr);
        // ECDSA_SIG_set0 hands r and s over to sig, so freeing sig frees them too; freeing them
        // separately would be a double free.
        ECDSA_SIG_set0(sig, r, s);
        // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, which is why it must go
        // back through OPENSSL_free.
        unsigned char* out = nullptr;
        int length = i2d_ECDSA_SIG(sig, &out);
        ECDSA_SIG_free(sig);
        if (length <= 0)
            return false;
        der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
        OPENSSL_free(out);
    } else if (alg == "RS256") {
        if (key.getKeyType() != Jwk::KTY_RSA)
            return false;
    } else {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL reports a mismatch as 0 and some errors as negative values, so only a comparison
    // with 1 means that the signature holds.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.getKeyPkey()) == 1
              && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                  reinterpret_cast<const unsigned char*>(input.data()), input.size())
                     == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A problem document nested that many levels deep; the first levels carry
// a detail each ("level 0", ...), the rest only the nesting, so that 50,000
// levels stay under a megabyte.
std::string deepProblem(int levels)
{
    // Two levels give level 0 holding level 1 holding an empty object; zero levels give just "{}".
    // From the eleventh level on each costs 18 bytes, so 50,000 levels come to about 900,000.
    // Appending text keeps the stack flat however deep the document gets.
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += i < 10 ? R"({"type":"urn:ietf:params:acme:error:malformed","detail":"level )" + std::to_string(i)
                            + R"(","subproblems":[)"
                      : R"({"subproblems":[)";
    out += "{}";
    for (int i = 0; i < levels; ++i)
        out += "]}";
    return out;
}

struct AccountRecord {
    // Doubles as the "kid" of later requests: verify() finds the signer by comparing the two.
    std::string url;
    json jwk;
    // The account as the client sees it; updates change it in place and it is sent back whole.
    json object;
};

struct OrderRecord {
    json object;
    // URL of the account that created the order. Orders, finalizations and certificates are given
    // out only to a signer with this URL.
    std::string account;
    // Positions in Scenario::authzs. Positions stay valid when that vector grows, which pointers
    // would not.
    std::vector<size_t> authzs;
    // Empty until finalize has issued a certificate. It is filled whatever status finalize
    // reports, and a processing order uses it to tell that it may turn valid.
    std::string certPem;
};

struct AuthzRecord {
    json object;
    // Position of the owning order, needed to settle that order once a challenge has been
    // answered.
    size_t order;
};

struct Scenario {
    // An entry's position is also the number in its URL, so entries of this and the next two
    // vectors must not be removed or reordered.
    std::vector<OrderRecord> orders;
    std::vector<AuthzRecord> authzs;
    std::vector<std::pair<size_t, size_t>> challenges; // authz, index in its "challenges"
    std::string id;
    // Not constant: scripted answers count down their "times" in here.
    json switches;
    int badNonceLeft = 0;
    json log = json::array();
    // The address of a map entry survives later insertions, so the signer pointer from verify()
    // stays good while a request is handled.
    std::map<std::string, AccountRecord> accounts; // by thumbprint
    int accountCounter = 0;
};

// Each request passes from acceptOne() to handle(), which picks the scenario from the path.
// Unsigned resources are answered directly; signed ones go through verify() first and then to the
// method for their resource. Apart from the nonces and the serial counter, what a request changes
// lives in its scenario.
class TestServer {
public:
    TestServer(const std::string& certPath, const std::string& keyPath, const std::string& portFile,
               const std::string& caPath, const std::string& caKeyPath)
        : tls(TlsContext::SERVER)
    {
        // Without a CA the server still runs and only issuing fails. If one is named, both
        // certificate and key must be readable, or the start is abandoned before a port is opened.
        if (!caPath.empty()) {
            FILE* f = fopen(caPath.c_str(), "r");
            caCert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
            if (f)
                fclose(f);
            f = fopen(caKeyPath.c_str(), "r");
            caKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
            if (f)
                fclose(f);
            if (!caCert || !caKey)
                throw std::runtime_error("cannot read the CA");
            caPem = testsupportRead(caPath);
        }
        tls.cert(certPath);
        tls.key(keyPath);
        Socket::init(loop);
        HttpConnection::init(loop);
        HttpConnection::setMaxConnectionsPerIp(0);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The port stays zero, so the system picks a free one, and getsockname below reads back
        // which. Several servers can thus run side by side. Only the loopback address is bound.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        // Every URL handed out starts with this text, and verify() compares the signed "url" with
        // it literally, so a client that reaches the server as localhost fails that check.
        origin = "https://127.0.0.1:" + std::to_string(port);
        watcher = loop.watchIO(fd, 1, [this](int) { acceptOne(); });
        // The temporary stream is closed at the end of this statement, before the rename, so
        // whoever waits for the port file finds either nothing or the complete number. The socket
        // is already listening by then.
        std::ofstream(portFile + ".tmp") << port << "\n";
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }

    void run()
    {
        // The handler only sets the flag; the loop below looks at it each time loop.run() returns.
        signalWatcher = loop.watchSignal(SIGTERM, [this](int) { stopping = true; });
        while (!stopping) {
            loop.run();
        }
    }

private:
    void acceptOne()
    {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // A client may be gone before it is accepted. Nothing has been set up yet, so returning is
        // enough.
        if (client < 0)
            return;
        auto* c = new HttpConnection(&manager, Socket(loop, client, &tls), nullptr);
        manager.registerConnection(c);
        c->setKeepaliveTimeout(30);
        // The callback reports HANDLED whatever the outcome, since handle() answers errors of the
        // protocol itself.
        c->setRequestCompleteCb([this](HttpRequest& r) {
            HttpConnection::runHandler(r, [this](HttpRequest& req) { handle(req); }, {}, {});
            return Http::HANDLED;
        });
    }

    void answer(HttpRequest& request, int status, const std::string& contentType, const std::string& body,
                const std::map<std::string, std::string>& headers = {})
    {
        HttpResponse response(request);
        response.setStatus(static_cast<Http::Status>(status));
        // An empty type or body is left out altogether, which new-nonce relies on for its bare
        // answer.
        if (!contentType.empty())
            response.contentType(contentType);
        for (const auto& [name, value] : headers)
            response.addHeader(name, value);
        if (!body.empty())
            response.add(body);
        request.answer(response);
    }

    std::string newNonce()
    {
        std::string nonce = randomToken();
        // The set is shared by all scenarios, and a nonce stays in it until verify() takes it out.
        nonces.insert(nonce);
        return nonce;
    }

    void handle(HttpRequest& request)
    {
        const std::string path = request.getUri();
        // Empty parts are dropped, so "/abc/order/0" gives "abc", "order" and "0": scenario,
        // resource and number.
        auto parts = StringUtil::split<std::vector<std::string>>(path, "/", false, false);
        if (parts.size() >= 2 && parts[0] == "ctl") {
            control(request, parts);
            return;
        }
        // The lookup has to come first, because operator[] below would create an empty scenario
        // for an unknown id.
        if (parts.size() < 2 || !scenarios.count(parts[0])) {
            answer(request, 404, "text/plain", "no such scenario\n");
            return;
        }
        Scenario& s = scenarios[parts[0]];
        const std::string resource = parts[1];
        // The entry grows as the request is handled: unsigned resources log it at once, while for
        // a signed request verify() adds the header, the payload and the verdict first.
        json record{{"method", Http::methodNames.at(request.getMethod())},
                    {"path", path},
                    {"ms", nowMs()},
                    {"userAgent", request.getHeader("user-agent")},
                    {"contentType", request.getHeader("content-type")}};
        if (resource == "directory") {
            s.log.push_back(record);
            directory(request, s);
            return;
        }
        if (resource == "new-nonce") {
            s.log.push_back(record);
            std::map<std::string, std::string> headers{{"Cache-Control", "no-store"}, {"Replay-Nonce", newNonce()}};
            // RFC 8555 wants 200 for HEAD and 204 for GET. The nonce is sent here even when the
            // scenario sets "noNonce", which affects only the answers to POST.
            answer(request, request.getMethod() == Http::HEAD ? 200 : 204, "", "", headers);
            return;
        }
        if (resource == "redirect" && request.getMethod() != Http::POST) {
            // Wherever the scenario says, relative or absolute.
            s.log.push_back(record);
            answer(request, s.switches.value("redirectStatus", 302), "text/plain", "moved\n",
                   {{"Location", s.switches.value("redirectTo", "")}});
            return;
        }
        // Renewal information is fetched with a plain GET, so it must be picked out before the
        // check that lets only POST through.
        if (resource == "renewal-info" && request.getMethod() == Http::GET) {
            s.log.push_back(record);
            renewalInfo(request, s);
            return;
        }
        if (request.getMethod() != Http::POST) {
            s.log.push_back(record);
            answer(request, 405, "text/plain", "POST only\n");
            return;
        }
        // Collected outside the try block, so that a problem answer carries them too. A client
        // told badNonce needs the fresh nonce from that very answer for its next attempt.
        std::map<std::string, std::string> headers;
        if (!s.switches.value("noNonce", false))
            headers["Replay-Nonce"] = newNonce();
        if (s.switches.contains("retryAfter"))
            headers["Retry-After"] = s.switches["retryAfter"].get<std::string>();
        try {
            json payload;
            json header;
            AccountRecord* signer = verify(request, s, header, payload, record);
            // Scripted answers come after the checks, so they use up the nonce
            // like a real answer would.
            if (auto scripted = s.switches.find("answers"); scripted != s.switches.end() && scripted->contains(resource)) {
                // A reference into the stored switches; on a copy the countdown would be lost
                // after each request.
                json& a = (*scripted)[resource];
                // A missing "times" means without limit. With 2 the first request leaves 1, the
                // second leaves 0, and the third gets the real answer.
                int times = a.value("times", -1);
                if (times != 0) {
                    if (times > 0)
                        a["times"] = times - 1;
                    // A string body is sent verbatim, so it can be broken JSON or HTML; any other
                    // value is serialized. "repeat" then replaces it with that many 'x', and
                    // "deepSubproblems" overrides both.
                    std::string body =
                        a.contains("body") ? (a["body"].is_string() ? a["body"].get<std::string>() : a["body"].dump())
                                           : std::string();
                    if (a.contains("repeat"))
                        body = std::string(a["repeat"].get<size_t>(), 'x');
                    if (a.contains("deepSubproblems"))
                        body = a.value("prefix", "") + deepProblem(a["deepSubproblems"].get<int>()) + a.value("suffix", "");
                    // items() only refers to its object, so the object needs a name that outlives
                    // the loop. The values overwrite what was collected before, which lets a
                    // script replace the nonce or Retry-After.
                    const json extraHeaders = a.value("headers", json::object());
                    for (auto& [name, value] : extraHeaders.items())
                        headers[name] = value.get<std::string>();
                    answer(request, a.value("status", 200), a.value("contentType", "application/problem+json"), body,
                           headers);
                    // This path leaves early and skips the push at the end of the method, so it
                    // has to log the entry itself.
                    record["scripted"] = true;
                    s.log.push_back(record);
                    return;
                }
            }
            if (resource == "new-account")
                newAccount(request, s, header, payload, headers);
            else if (resource == "acct")
                accountUpdate(request, signer, path, payload, headers);
            else if (resource == "new-order")
                newOrder(request, s, signer, payload, headers);
            else if (resource == "order" || resource == "authz" || resource == "chall" || resource == "finalize"
                     || resource == "cert")
                orderResource(request, s, signer, resource, parts, payload, headers);
            else
                throw Problem{404, "malformed", "no such resource"};
        } catch (const Problem& p) {
            // The log keeps the short type, without the URN prefix the client sees.
            record["rejected"] = p.type;
            json doc{{"type", errorUrn + p.type}, {"detail", p.detail}, {"status", p.status}};
            answer(request, p.status, s.switches.value("problemContentType", "application/problem+json"), doc.dump(),
                   headers);
        }
        s.log.push_back(record);
    }

    // Checks the JWS of a POST; returns the account that signed it (null for
    // a request signed with an embedded key).
    AccountRecord* verify(HttpRequest& request, Scenario& s, json& header, json& payload, json& record)
    {
        const auto& data = request.getData();
        json body;
        try {
            body = json::parse(data.begin(), data.end());
        } catch (...) {
            throw Problem{400, "malformed", "body is not JSON"};
        }
        // An exact match: a content type with parameters such as a charset is refused as well.
        if (request.getHeader("content-type") != "application/jose+json")
            throw Problem{415, "malformed", "wrong content type"};
        if (!body.is_object() || !body.contains("protected") || !body.contains("payload") || !body.contains("signature"))
            throw Problem{400, "malformed", "not a flattened JWS"};
        const std::string protectedB64 = body["protected"].get<std::string>();
        const std::string payloadB64 = body["payload"].get<std::string>();
        header = json::parse(unbase64url(protectedB64));
        // An empty payload is the POST-as-GET of RFC 8555 and becomes null, distinct from "{}",
        // which stays an object. "payloadEmpty" below records the difference for the tests.
        payload = payloadB64.empty() ? json() : json::parse(unbase64url(payloadB64));
        // Recorded before the checks, so the log also shows what a rejected request contained.
        record["protected"] = header;
        record["payload"] = payload;
        record["payloadEmpty"] = payloadB64.empty();

        const std::string nonce = header.value("nonce", "");
        // erase() returns how many entries it removed, so this checks and consumes the nonce in
        // one step. It is used up even when a later check fails, and the client must take a new
        // one.
        if (!nonces.erase(nonce))
            throw Problem{400, "badNonce", "nonce unknown or used: '" + nonce + "'"};
        if (header.value("url", "") != origin + request.getUri())
            throw Problem{401, "unauthorized", "url header does not match the request"};
        const bool hasJwk = header.contains("jwk");
        const bool hasKid = header.contains("kid");
        // Equal means both or neither, and both cases are wrong.
        if (hasJwk == hasKid)
            throw Problem{400, "malformed", "exactly one of jwk and kid required"};
        AccountRecord* signer = nullptr;
        json jwkJson;
        if (hasKid) {
            for (auto& [thumb, account] : s.accounts)
                if (account.url == header["kid"])
                    signer = &account;
            if (!signer)
                throw Problem{400, "accountDoesNotExist", "unknown kid"};
            jwkJson = signer->jwk;
        } else {
            jwkJson = header["jwk"];
        }
        Jwk key(jwkJson);
        const std::string alg = header.value("alg", "");
        // The signature covers the two base64url texts exactly as received, joined by a dot;
        // encoding the parsed JSON again could give other bytes. HS256 relies on a shared secret
        // and has no place in a request signed with an account key.
        if (alg == "HS256" || !verifySignature(key, alg, protectedB64 + "." + payloadB64,
                                               unbase64url(body["signature"].get<std::string>())))
            throw Problem{400, "malformed", "JWS signature invalid"};
        record["verified"] = true;
        // Rejected after the checks, so that every retry is checked too.
        if (s.badNonceLeft > 0) {
            // With "badNonce" set to 2, two correctly signed requests are turned down and the
            // third goes through.
            --s.badNonceLeft;
            throw Problem{400, "badNonce", "nonce rejected on purpose"};
        }
        return signer;
    }

    static std::string thumbprint(const json& jwk)
    {
        Jwk key(jwk);
        auto digest = key.getFingerprint();
        return Base64::encode(digest, true, 0);
    }

    static void checkBinding(const Scenario& s, const json& jwk, const json& binding, const std::string& url)
    {
        const json eab = s.switches.value("eab", json::object());
        if (!binding.is_object() || !binding.contains("protected") || !binding.contains("payload")
            || !binding.contains("signature"))
            throw Problem{400, "malformed", "externalAccountBinding is not a flattened JWS"};
        const std::string p = binding["protected"].get<std::string>();
        const std::string pl = binding["payload"].get<std::string>();
        json header = json::parse(unbase64url(p));
        // RFC 8555 has the inner header repeat the "url" of the outer request and leaves out a
        // nonce. The key id must be the one the scenario set in "eab".
        if (header.value("alg", "") != "HS256" || header.value("kid", "") != eab.value("kid", "")
            || header.value("url", "") != url || header.contains("nonce") || header.contains("jwk"))
            throw Problem{400, "malformed", "externalAccountBinding header wrong"};
        // The inner payload has to be the key that signed the outer request. Comparing parsed JSON
        // makes the order of members irrelevant.
        if (json::parse(unbase64url(pl)) != jwk)
            throw Problem{400, "malformed", "externalAccountBinding does not bind the account key"};
        // The "hmac" switch goes straight into "k", so it has to be base64url text, as JWK
        // requires.
        Jwk mac(json{{"kty", "oct"}, {"k", eab.value("hmac", "")}});
        if (!verifySignature(mac, "HS256", p + "." + pl, unbase64url(binding["signature"].get<std::string>())))
            throw Problem{400, "unauthorized", "externalAccountBinding MAC invalid"};
    }

    void newAccount(HttpRequest& request, Scenario& s, const json& header, const json& payload,
                    std::map<std::string, std::string>& headers)
    {
        if (!header.contains("jwk"))
            throw Problem{400, "malformed", "newAccount needs jwk"};
        const json& jwk = header["jwk"];
        const std::string thumb = thumbprint(jwk);
        const json request_ = payload.is_object() ? payload : json::object();
        auto existing = s.accounts.find(thumb);
        // A pure lookup: it reports an unknown key as an error and never creates an account.
        if (request_.value("onlyReturnExisting", false)) {
            if (existing == s.accounts.end())
                throw Problem{400, "accountDoesNotExist", "no account for this key"};
            headers["Location"] = existing->second.url;
            answer(request, 200, "application/json", existing->second.object.dump(), headers);
            return;
        }
        // A known key gets its account back unchanged with 200 instead of 201, and contacts sent
        // along are ignored. This comes before the binding check, so an existing account needs no
        // binding again.
        if (existing != s.accounts.end()) {
            headers["Location"] = existing->second.url;
            answer(request, 200, "application/json", existing->second.object.dump(), headers);
            return;
        }
        const bool eabRequired = s.switches.value("externalAccountRequired", false);
        // A binding that was sent is checked even if the scenario does not require one, so a wrong
        // one cannot pass unnoticed.
        if (request_.contains("externalAccountBinding"))
            checkBinding(s, jwk, request_["externalAccountBinding"], origin + request.getUri());
        else if (eabRequired)
            throw Problem{400, "externalAccountRequired", "external account binding required"};
        AccountRecord record;
        const int number = ++s.accountCounter;
        record.url = origin + "/" + s.id + "/acct/" + std::to_string(number);
        record.jwk = jwk;
        record.object = json{{"status", "valid"}, {"orders", record.url + "/orders"}};
        if (request_.contains("contact"))
            record.object["contact"] = request_["contact"];
        if (request_.contains("termsOfServiceAgreed"))
            record.object["termsOfServiceAgreed"] = request_["termsOfServiceAgreed"];
        // "bareAccount" withholds everything optional, for clients that must cope without it. The
        // time below has a fraction and an offset, so a client has to handle more than the plain
        // UTC form.
        if (!s.switches.value("bareAccount", false)) {
            record.object["createdAt"] = "2026-03-01T10:30:00.123+01:00";
            record.object["initialIp"] = "127.0.0.1";
            headers["Link"] = "<" + origin + "/" + s.id + "/terms>;rel=\"terms-of-service\"";
            headers["Boulder-Requester"] = std::to_string(4200 + number);
        }
        headers["Location"] = record.url;
        s.accounts[thumb] = record;
        answer(request, 201, "application/json", record.object.dump(), headers);
    }

    void accountUpdate(HttpRequest& request, AccountRecord* signer, const std::string& path,
                       const json& payload, std::map<std::string, std::string>& headers)
    {
        // An account may be read or changed only by its own key. The signer is null when the
        // request carried an embedded key.
        if (!signer || signer->url != origin + path)
            throw Problem{403, "unauthorized", "account URL does not match the signer"};
        if (signer->object["status"] == "deactivated")
            throw Problem{401, "unauthorized", "account is deactivated"};
        // A POST-as-GET has a null payload, skips the changes and gets the account as it stands.
        // The signer points into the scenario, so changes made here last.
        if (payload.is_object()) {
            if (payload.contains("status")) {
                // Deactivation has to be the only member: together with a contact it is refused,
                // and neither change is made.
                if (payload["status"] != "deactivated" || payload.size() != 1)
                    throw Problem{400, "malformed", "only deactivation may change the status"};
                signer->object["status"] = "deactivated";
            }
            if (payload.contains("contact"))
                signer->object["contact"] = payload["contact"];
        }
        answer(request, 200, "application/json", signer->object.dump(), headers);
    }


    // The seconds must not be negative, since they are converted to unsigned; zero gives the
    // current time.
    static std::string nowPlus(long seconds)
    {
        Date d;
        d.addHMS(0, 0, static_cast<unsigned long>(seconds));
        return d.toIso8601();
    }

    std::string url(const Scenario& s, const std::string& kind, size_t n) const
    {
        return origin + "/" + s.id + "/" + kind + "/" + std::to_string(n);
    }

    void newOrder(HttpRequest& request, Scenario& s, AccountRecord* signer, const json& payload,
                  std::map<std::string, std::string>& headers)
    {
        if (!signer)
            throw Problem{400, "malformed", "newOrder needs kid"};
        if (!payload.is_object() || !payload.contains("identifiers") || payload["identifiers"].empty())
            throw Problem{400, "malformed", "no identifiers"};
        // The number the order will have once it is appended at the end. The URLs and the
        // authorizations below need it before that.
        const size_t n = s.orders.size();
        OrderRecord order;
        order.account = signer->url;
        const json statuses = s.switches.value("authzStatus", json::array());
        const std::string orderStatus = s.switches.value("orderStatus", "pending");
        json authzUrls = json::array();
        size_t index = 0;
        for (const auto& identifier : payload["identifiers"]) {
            const size_t a = s.authzs.size();
            // Authorizations follow the order's starting status, and "authzStatus" then overrides
            // them by position. With a pending order, two names and the list ["valid"], the first
            // is valid and the second stays pending.
            std::string status = orderStatus == "ready" || orderStatus == "valid" ? "valid" : "pending";
            if (index < statuses.size())
                status = statuses[index].get<std::string>();
            json challenges = json::array();
            for (const char* type : {"tls-alpn-01", "http-01", "dns-01"}) {
                const size_t c = s.challenges.size();
                // Both numbers are taken before the entry is added, so they are its own positions.
                // Challenges are counted across the whole scenario: the first authorization has 0
                // to 2, and the http-01 of the second is number 4.
                s.challenges.emplace_back(a, challenges.size());
                challenges.push_back(json{{"type", type}, {"url", url(s, "chall", c)}, {"token", randomToken()},
                                          {"status", status == "valid" ? "valid" : "pending"}});
            }
            s.authzs.push_back(AuthzRecord{json{{"identifier", identifier},
                                                {"status", status},
                                                {"expires", nowPlus(7 * 86400)},
                                                {"challenges", challenges}},
                                           n});
            order.authzs.push_back(a);
            authzUrls.push_back(url(s, "authz", a));
            ++index;
        }
        order.object = json{{"status", orderStatus},
                            {"expires", nowPlus(7 * 86400)},
                            {"identifiers", payload["identifiers"]},
                            {"authorizations", authzUrls},
                            {"finalize", url(s, "finalize", n)}};
        // "replaces" and "profile" are echoed, so a client can see in the order itself that they
        // arrived.
        if (payload.contains("replaces"))
            order.object["replaces"] = payload["replaces"];
        if (payload.contains("profile"))
            order.object["profile"] = payload["profile"];
        s.orders.push_back(order);
        // The order is sent with its starting status even if all its authorizations are valid
        // already; it turns ready on a later request, when settle() runs.
        headers["Location"] = url(s, "order", n);
        answer(request, 201, "application/json", order.object.dump(), headers);
    }

    // An order turns ready when all its authorizations are valid.
    static void settle(Scenario& s, OrderRecord& order)
    {
        // Only a pending order moves, so a status that a switch or finalize has set is left alone.
        if (order.object["status"] != "pending")
            return;
        for (size_t a : order.authzs)
            if (s.authzs[a].object["status"] != "valid")
                return;
        order.object["status"] = "ready";
    }

    void orderResource(HttpRequest& request, Scenario& s, AccountRecord* signer, const std::string& resource,
                       const std::vector<std::string>& parts, const json& payload,
                       std::map<std::string, std::string>& headers)
    {
        if (!signer || parts.size() != 3)
            throw Problem{404, "malformed", "no such resource"};
        // The number means a different list for each resource: authorizations and challenges have
        // their own, while order, finalize and cert all count orders.
        const size_t n = std::stoul(parts[2]);
        if (resource == "authz") {
            if (n >= s.authzs.size())
                throw Problem{404, "malformed", "no such authorization"};
            // The listed authorizations answer with an HTML error page, so one lookup can fail
            // while the others of the same order succeed.
            const json broken = s.switches.value("authzBroken", json::array());
            for (const auto& b : broken)
                if (b.get<size_t>() == n) {
                    answer(request, 500, "text/html", "<html>broken</html>", headers);
                    return;
                }
            answer(request, 200, "application/json", s.authzs[n].object.dump(), headers);
            return;
        }
        if (resource == "chall") {
            if (n >= s.challenges.size())
                throw Problem{404, "malformed", "no such challenge"};
            auto [a, i] = s.challenges[n];
            AuthzRecord& authz = s.authzs[a];
            // A reference into the stored authorization, so the new state also shows when the
            // client fetches that authorization afterwards.
            json& challenge = authz.object["challenges"][i];
            // "valid" and "invalid" decide the authorization at once. Any other word, such as
            // "processing", is set on the challenge alone, and the authorization keeps its status.
            const std::string result = s.switches.value("challengeResult", "valid");
            if (result == "valid") {
                challenge["status"] = "valid";
                challenge["validated"] = nowPlus(0);
                authz.object["status"] = "valid";
            } else if (result == "invalid") {
                challenge["status"] = "invalid";
                challenge["error"] = json{{"type", std::string(errorUrn) + "incorrectResponse"},
                                          {"detail", "wrong key authorization for " + authz.object["identifier"]["value"].get<std::string>()}};
                authz.object["status"] = "invalid";
            } else {
                challenge["status"] = result;
            }
            // Answering the last open challenge makes the order ready right here, before the
            // client asks for it again.
            settle(s, s.orders[authz.order]);
            json answerBody = challenge;
            headers["Link"] = "<" + url(s, "authz", a) + ">;rel=\"up\"";
            answer(request, 200, "application/json", answerBody.dump(), headers);
            return;
        }
        if (n >= s.orders.size())
            throw Problem{404, "malformed", "no such order"};
        OrderRecord& order = s.orders[n];
        if (order.account != signer->url)
            throw Problem{403, "unauthorized", "not your order"};
        if (resource == "order") {
            // With "finalizeStatus" set to "processing", finalize has stored the certificate but
            // no URL for it. The next fetch of the order finds it and reports valid, which makes
            // the client poll.
            if (order.object["status"] == "processing" && !order.certPem.empty()) {
                order.object["status"] = "valid";
                order.object["certificate"] = url(s, "cert", n);
            }
            // Applied after the step above, so a forced status wins over it. settle() still runs
            // last and turns a forced "pending" into "ready" if all authorizations are valid.
            if (s.switches.contains("orderGetStatus"))
                order.object["status"] = s.switches["orderGetStatus"];
            if (order.object["status"] == "invalid" && s.switches.contains("orderError"))
                order.object["error"] = s.switches["orderError"];
            settle(s, order);
            answer(request, 200, "application/json", order.object.dump(), headers);
            return;
        }
        if (resource == "finalize") {
            // Lets a client finalize without fetching the order in between.
            settle(s, order);
            if (order.object["status"] != "ready")
                throw Problem{403, "orderNotReady", "order is " + order.object["status"].get<std::string>()};
            if (!payload.is_object() || !payload.contains("csr") || !payload["csr"].is_string())
                throw Problem{400, "malformed", "no csr"};
            std::string der;
            try {
                der = unbase64url(payload["csr"].get<std::string>());
            } catch (...) {
                throw Problem{400, "badCSR", "CSR is not base64url"};
            }
            // d2i_X509_REQ moves the pointer it is given, hence a separate variable and not the
            // buffer's own pointer.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
            X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
            if (!req)
                throw Problem{400, "badCSR", "CSR does not parse"};
            std::vector<std::string> names;
            // The names come from the order, not from the CSR. "othername" issues for a host
            // nobody asked for, so the client receives a well-formed certificate that does not fit
            // its order.
            if (s.switches.value("certMode", "") == "othername")
                names.push_back("other.test");
            else
                for (const auto& id : order.object["identifiers"])
                    names.push_back(id["value"].get<std::string>());
            order.certPem = issue(req, names);
            X509_REQ_free(req);
            const std::string status = s.switches.value("finalizeStatus", "valid");
            order.object["status"] = status;
            // The certificate URL appears only with "valid"; for any other status the PEM is
            // stored but not announced.
            if (status == "valid")
                order.object["certificate"] = url(s, "cert", n);
            if (status == "invalid")
                order.object["error"] = json{{"type", std::string(errorUrn) + "badCSR"}, {"detail", "refused on purpose"}};
            answer(request, 200, "application/json", order.object.dump(), headers);
            return;
        }
        // cert
        if (order.certPem.empty())
            throw Problem{404, "malformed", "no certificate"};
        const std::string mode = s.switches.value("certMode", "");
        if (mode == "huge") {
            std::string chain;
            // Whole certificates are appended until 5 MiB are reached, so the answer is valid PEM
            // and only its size is unusual.
            while (chain.size() < 5 * 1024 * 1024)
                chain += order.certPem;
            answer(request, 200, "application/pem-certificate-chain", chain, headers);
            return;
        }
        if (mode == "notpem") {
            answer(request, 200, "application/pem-certificate-chain", "this is not a certificate\n", headers);
            return;
        }
        const std::string type = mode == "wrongtype" ? "text/plain"
                                 : mode == "charset" ? "application/pem-certificate-chain; charset=utf-8"
                                                     : "application/pem-certificate-chain";
        // The issued certificate comes first and the CA follows, the order RFC 8555 asks for.
        answer(request, 200, type, order.certPem + caPem, headers);
    }

    std::string issue(X509_REQ* req, const std::vector<std::string>& names)
    {
        if (!caCert)
            throw Problem{500, "serverInternal", "no CA to issue with"};
        EVP_PKEY* pub = X509_REQ_get_pubkey(req);
        X509* cert = X509_new();
        // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
        X509_set_version(cert, 2);
        // The first serial is 0x80000001. Its top bit is set, so DER writes it with a leading zero
        // byte, 00 80 00 00 01, the case in which a renewal identifier is easily built wrong.
        ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), static_cast<int64_t>(++serial) + 0x80000000LL);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 90L * 86400);
        X509_set_issuer_name(cert, X509_get_subject_name(caCert));
        X509_NAME* subject = X509_NAME_new();
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                                   -1, -1, 0);
        // The name is copied into the certificate, so the local one is freed right after.
        X509_set_subject_name(cert, subject);
        X509_NAME_free(subject);
        X509_set_pubkey(cert, pub);
        EVP_PKEY_free(pub);
        std::string san;
        // Two names give "DNS:a.example,DNS:b.example", the syntax of OpenSSL's configuration
        // files.
        for (const auto& name : names)
            san += (san.empty() ? "DNS:" : ",DNS:") + name;
        X509V3_CTX ctx;
        // The context supplies the issuer: "keyid" is resolved from the subject key identifier of
        // the CA certificate.
        X509V3_set_ctx(&ctx, caCert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : std::vector<std::pair<int, std::string>>{
                 {NID_subject_alt_name, san}, {NID_authority_key_identifier, "keyid"}, {NID_basic_constraints, "CA:FALSE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            // An extension that cannot be built is null and is left out; the certificate is issued
            // all the same. X509_add_ext stores a copy, so the original is freed here.
            if (ext) {
                X509_add_ext(cert, ext, -1);
                X509_EXTENSION_free(ext);
            }
        }
        // Signing has to be the last change, as the signature covers everything set above.
        X509_sign(cert, caKey, EVP_sha256());
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed.
        long length = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(length));
        BIO_free(bio);
        X509_free(cert);
        return pem;
    }

    // By default the suggested window opens in one day and closes in two, so a client finds that
    // it need not renew yet. The "ari" switch can replace status, body and Retry-After; the
    // certificate id in the path is not looked at.
    void renewalInfo(HttpRequest& request, Scenario& s)
    {
        const json ari = s.switches.value("ari", json::object());
        std::map<std::string, std::string> headers;
        if (ari.contains("retryAfter"))
            headers["Retry-After"] = ari["retryAfter"].get<std::string>();
        const std::string body = ari.contains("body") ? (ari["body"].is_string() ? ari["body"].get<std::string>() : ari["body"].dump())
                                                      : json{{"suggestedWindow", {{"start", nowPlus(86400)}, {"end", nowPlus(2 * 86400)}}}}.dump();
        answer(request, ari.value("status", 200), "application/json", body, headers);
    }

    void directory(HttpRequest& request, Scenario& s)
    {
        const std::string mode = s.switches.value("directoryMode", "");
        const std::string base = origin + "/" + s.id;
        if (mode == "html") {
            answer(request, 500, "text/html",
                   "<html><head><title>500 Internal Server Error</title></head><body>Oops</body></html>\n");
            return;
        }
        if (mode == "notjson") {
            // The JSON breaks off after a comma, so status and content type look right and only
            // parsing reveals the damage.
            answer(request, 200, "application/json", "{\"newNonce\": \"" + base + "/new-nonce\",");
            return;
        }
        if (mode == "empty") {
            answer(request, 200, "application/json", "{}");
            return;
        }
        if (mode == "huge") {
            // Without "hugeBytes" this is 10 MiB of 'x', sent with status 200 as if it were a
            // directory.
            answer(request, 200, "application/json", std::string(s.switches.value("hugeBytes", 10 * 1024 * 1024), 'x'));
            return;
        }
        if (mode == "redirect") {
            // Same server, but a host name its certificate does not name.
            answer(request, 302, "text/plain", "moved\n",
                   {{"Location", "https://localhost:" + std::to_string(port) + "/" + s.id + "/directory"}});
            return;
        }
        if (mode == "notfound") {
            answer(request, 404, "text/plain", "not found\n");
            return;
        }
        json dir{{"newNonce", base + "/new-nonce"},
                 {"newAccount", base + "/new-account"},
                 {"newOrder", base + "/new-order"},
                 {"revokeCert", base + "/revoke-cert"},
                 {"keyChange", base + "/key-change"},
                 {"renewalInfo", base + "/renewal-info"},
                 {"meta",
                  {{"termsOfService", base + "/terms"},
                   {"website", "https://ca.test/"},
                   {"caaIdentities", {"ca.test"}},
                   {"externalAccountRequired", s.switches.value("externalAccountRequired", false)},
                   {"profiles", {{"classic", "the usual"}, {"shortlived", "six days"}}}}}};
        // Entries replace the defaults at the top level only: giving "meta" replaces the whole
        // object, profiles included. A null removes the entry, which imitates an authority that
        // lacks the resource.
        if (s.switches.contains("directory")) {
            for (auto& [name, value] : s.switches["directory"].items()) {
                if (value.is_null())
                    dir.erase(name);
                else
                    dir[name] = value;
            }
        }
        answer(request, 200, "application/json", dir.dump());
    }

    void control(HttpRequest& request, const std::vector<std::string>& parts)
    {
        if (parts[1] == "scenario" && request.getMethod() == Http::POST) {
            const auto& data = request.getData();
            Scenario s;
            s.id = randomToken();
            // An empty body means no switches, a scenario in which everything goes well.
            s.switches = data.empty() ? json::object() : json::parse(data.begin(), data.end());
            s.badNonceLeft = s.switches.value("badNonce", 0);
            // Copied first, because s is moved into the map on the next line and its id is gone
            // for the answer.
            const std::string id = s.id;
            scenarios[id] = std::move(s);
            answer(request, 200, "application/json",
                   json{{"id", id}, {"directory", origin + "/" + id + "/directory"}, {"base", origin + "/" + id}}.dump());
            return;
        }
        // Unknown ids are ruled out before operator[] could create them. Control requests
        // themselves leave no entry in a log.
        if (parts.size() == 3 && parts[2] == "log" && scenarios.count(parts[1])) {
            answer(request, 200, "application/json", scenarios[parts[1]].log.dump());
            return;
        }
        answer(request, 404, "text/plain", "unknown control request\n");
    }

    // Members are built in the order of declaration and destroyed in reverse, so the loop has to
    // stay ahead of the manager, which is given its address.
    EventLoop loop;
    ConnectionManager manager{&loop};
    TlsContext tls;
    int fd = -1;
    uint16_t port = 0;
    std::string origin;
    EventWatcherIO* watcher = nullptr;
    EventWatcherSignal* signalWatcher = nullptr;
    bool stopping = false;
    std::set<std::string> nonces;
    X509* caCert = nullptr;
    EVP_PKEY* caKey = nullptr;
    std::string caPem;
    // Counts across all scenarios, so no two certificates of one run share a serial.
    uint64_t serial = 0;
    std::map<std::string, Scenario> scenarios;
};

} // namespace

int main(int argc, char** argv)
{
    // The CA arguments come as a pair: three arguments or five, but not four.
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: %s cert.pem key.pem portfile [ca.pem ca.key]\n", argv[0]);
        return 64;
    }
    // Clients may hang up in the middle of an answer. Without this, writing to such a connection
    // would end the process for every test that shares it.
    signal(SIGPIPE, SIG_IGN);
    try {
        TestServer server(argv[1], argv[2], argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
        server.run();
    } catch (const std::exception& e) {
        // A failed start, such as an unreadable CA, ends here with a message and status 1, and no
        // port file has been written.
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
