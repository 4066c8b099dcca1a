// The certificate road: requestCertificate places the order, checkValidation
// answers the challenges and finalizes, fetchCertificate downloads the chain,
// checkAri asks when a certificate should be renewed.

#include "CommandSupport.h"
#include "Commands.h"

#include "Vevi/Account.h"
#include "Vevi/Authorization.h"
#include "Vevi/Client.h"
#include "Vevi/Directory.h"
#include "Vevi/Exception.h"
#include "Vevi/Order.h"
#include "Vevi/Transfer.h"

#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

using json = nlohmann::json;
using CommandSupport::collectValidations;
using CommandSupport::directoryOf;
using Vevi::Transfer;

namespace {

const char* const invalidOrderText = "Order state 'invalid' received. Order will not be fullfilled!";

// One run of checkValidation may take three steps (check, refresh,
// finalize), each starting from the request: the account is read once and
// shared, as decoding its key costs more than the work of a step. Steps only
// read the account; another document is read anew. Never freed, so that the
// key is not freed after the TLS library's own clean-up at exit.
const Vevi::Account& accountOf(const json& document)
{
    struct Read {
        json document;
        std::unique_ptr<const Vevi::Account> account;
    };
    static Read* const read = new Read;
    // The whole document is compared, so any changed field leads to a new read. The new account is
    // complete before the stored pair is touched: if reading throws, the old pair still fits
    // together. Replacing the account ends the life of the former one, so a returned reference
    // holds only until a call with another document.
    if (!read->account || document != read->document) {
        auto fresh = std::make_unique<const Vevi::Account>(document);
        read->document = document;
        read->account = std::move(fresh);
    }
    return *read->account;
}

// What every step of the certificate road starts with.
struct Step {
    // Members are initialized in the order of their declaration, and the client is built from the
    // directory, so the directory has to stay above it.
    Vevi::Directory* directory;
    Vevi::Client client;
    const Vevi::Account& account;
    Vevi::Order order;

    // Every part is taken from the request with at(), so a missing "account", "order" or "vevi"
    // throws before any step talks to the server. The order is a fresh copy each time: what a step
    // changes in it reaches the caller only through carrier(), not the next Step built from the
    // same request.
    Step(json& request, const std::string& logPrefix)
        : directory(directoryOf(request, logPrefix)), client(directory), account(accountOf(request.at("account"))),
          order(request.at("order").at("vevi"))
    {
    }

    // This is the shape that comes back as "order" in the next request: the constructor reads
    // "vevi" from it and CheckValidation::run reads "status".
    json carrier(const char* state) const { return json{{"vevi", static_cast<json>(order)}, {"status", state}}; }

    void addRetryAfter(json& answer) const
    {
        // The key is left out when there is no date, because CheckValidation::run takes its mere
        // presence as a reason to stop for now.
        if (!client.getRetryAfter().empty())
            answer["retryAfter"] = client.getRetryAfter().toIso8601();
    }
};

[[noreturn]] void throwInvalidOrder(const Vevi::Order& order)
{
    // The server's own error is passed on when the order carries one. As this function never
    // returns, the switch cases that call it need no break.
    if (order.hasError())
        throw Vevi::Exception(invalidOrderText, order.getError(), true, "");
    throw Vevi::Exception(invalidOrderText, true, "");
}

json answerOf(const Step& step, bool final, const char* state, json& request)
{
    // The state named here is the one the next call starts from, and "final" tells whether there
    // should be such a call. The request's "uniqueId" is handed back unchanged and has to be
    // present.
    return json{{"success", true}, {"final", final}, {"order", step.carrier(state)}, {"uniqueId", request.at("uniqueId")}};
}

} // namespace

// ---- requestCertificate

json RequestCertificate::run(json& request)
{
    if (!request.is_object() || !request.contains("domains"))
        throw Vevi::Exception("Missing input 'domains'", false, "");
    Vevi::Directory* directory = directoryOf(request, "rc::r: key 'directory' not found: ");
    Vevi::Client client(directory);
    Vevi::Account account(request.at("account"));
    const auto names = request.at("domains").get<std::list<std::string>>();
    // Without a "cert" in the request the order gets a null value here.
    const json replaces = request.contains("cert") ? request["cert"] : json();
    Vevi::Order order(directory, names, replaces);

    client.newOrder(account, order);
    if (order.getStatus() == Vevi::Order::PENDING) {
        auto authorizations = client.loadAuthorizations(account, order);
        // Only a full set is stored, one authorization for each that the order lists. Otherwise
        // the order goes on without them, and an answer that keeps the status "none" makes the
        // next checkValidation call load them again.
        if (authorizations.size() == order.getAuthorizations().size())
            order.setAuthsObj(std::move(authorizations));
        else
            Log::log(Log::WARNING, 0, nullptr, 0, "Failed to download authorizations -> trying again next call!");
    }

    json answer{{"success", true}, {"order", {{"vevi", static_cast<json>(order)}, {"status", "none"}}}};
    answer["uniqueId"] = request.at("uniqueId");
    json validations = collectValidations(order, account);
    if (!validations.empty()) {
        answer["validations"] = std::move(validations);
        answer["order"]["status"] = "validationsLoaded";
    }
    // Checked last, so that it overrides "validationsLoaded": an order that is already READY needs
    // no challenge answered, and "validated" sends the next call straight to refreshValidated().
    if (order.getStatus() == Vevi::Order::READY)
        answer["order"]["status"] = "validated";
    return answer;
}

// ---- checkValidation

const std::map<CheckValidation::stati, std::string> CheckValidation::_stati2txt = {
    {NONE, "none"}, {VALIDATIONS_LOADED, "validationsLoaded"}, {CHECK, "check"}, {VALIDATED, "validated"}};

// Derived from the map above so that the two cannot differ. Within one source file such objects
// are initialized in order of definition, so this one must stay below _stati2txt.
const std::map<std::string, CheckValidation::stati> CheckValidation::_txt2stati = [] {
    std::map<std::string, stati> reverse;
    for (const auto& [value, text] : _stati2txt)
        reverse[text] = value;
    return reverse;
}();

namespace {

json loadValidations(json& request)
{
    Step step(request, "cv::r: key 'directory' not found: ");
    auto authorizations = step.client.loadAuthorizations(step.account, step.order);
    // An incomplete set is not stored. The status stays "none", which brings the next call back to
    // this step.
    if (authorizations.size() < step.order.getAuthorizations().size()) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Failed to download authorizations -> trying again next call!");
        return json{{"success", true}, {"final", false}, {"order", step.carrier("none")}, {"uniqueId", request.at("uniqueId")}};
    }
    step.order.setAuthsObj(std::move(authorizations));
    json validations = collectValidations(step.order, step.account);
    json answer = answerOf(step, false, "validationsLoaded", request);
    // The key is present even when nothing was collected, then with the value null.
    answer["validations"] = validations.empty() ? json() : std::move(validations);
    return answer;
}

json refreshValidated(json& request)
{
    Step step(request, "key 'directory' not found: ");
    step.client.updateOrder(step.account, step.order);
    // READY means that the order waits for the signing request, so it is finalized in the same
    // run. VALID needs no more work here. Any other state but INVALID keeps "validated", so that
    // the next call asks again.
    switch (step.order.getStatus()) {
    case Vevi::Order::READY:
        return CheckValidation::finalizeOrder(request);
    case Vevi::Order::VALID:
        return answerOf(step, true, "finalized", request);
    case Vevi::Order::INVALID:
        throwInvalidOrder(step.order);
    default: {
        json answer = answerOf(step, false, "validated", request);
        step.addRetryAfter(answer);
        return answer;
    }
    }
}

} // namespace

json CheckValidation::run(json& request)
{
    const std::string& text = request.at("order").at("status").get_ref<const std::string&>();
    auto state = _txt2stati.find(text);
    // An unknown status is answered as a final failure instead of an exception, so the caller does
    // not repeat the request.
    if (state == _txt2stati.end())
        return json{{"success", false}, {"final", true}, {"detail", "Invalid order state detected"}};
    switch (state->second) {
    case NONE:
        return loadValidations(request);
    case VALIDATIONS_LOADED:
        return answerValidation(request);
    case CHECK: {
        json answer = checkValidation(request);
        // Goes on only when nothing is pending and the server asked for no delay. With all
        // authorizations VALID the run continues through refreshValidated() and, if the order is
        // READY, finalizeOrder(). The answer obtained here is then dropped, as the next step
        // starts from the request again. With a delay, "validated" is returned and the next call
        // resumes there.
        if (answer["order"]["status"] == "check" || answer.contains("retryAfter"))
            return answer;
        return refreshValidated(request);
    }
    case VALIDATED:
        return refreshValidated(request);
    }
    return json{{"success", false}, {"final", true}, {"detail", "Invalid order state detected"}};
}

json CheckValidation::answerValidation(json& request)
{
    Step step(request, "cv::av: key 'directory' not found: ");
    // Maps each name to the chosen method: "file" stands for the http-01 challenge and "dns" for
    // dns-01. Any other method throws.
    const auto validations = request.at("validations").get<std::map<std::string, std::string>>();
    // Starts out empty and ends as the latest date any challenge returned, so that the caller
    // waits long enough for all of them. Answers of 10:00, none and 10:05 give 10:05.
    Date held(static_cast<time_t*>(nullptr));
    for (const auto& [name, method] : validations) {
        std::string type;
        if (method == "file")
            type = "http-01";
        else if (method == "dns")
            type = "dns-01";
        else
            throw Vevi::Exception("Invalid authentication type submitted", false, "");
        // Nothing is loaded here: the authorizations are those of the order as sent in the
        // request. The loop goes on after a match because ACME leaves the wildcard prefix out of
        // the identifier, so an order for example.com and *.example.com has two authorizations
        // with the value example.com.
        for (const auto& authorization : step.order.getAuthsObj()) {
            if (authorization.getIdentifier().at("value") != name)
                continue;
            for (const auto& challenge : authorization.getChallenges()) {
                if (challenge->getType() != type)
                    continue;
                Date retry = step.client.respondChallenge(step.account, challenge->getUrl());
                if (!retry.empty() && (held.empty() || retry > held))
                    held = retry;
            }
        }
    }
    json answer = answerOf(step, false, "check", request);
    if (!held.empty())
        answer["retryAfter"] = held.toIso8601();
    return answer;
}

json CheckValidation::checkValidation(json& request)
{
    Step step(request, "cv::cv: key 'directory' not found: ");
    auto authorizations = step.client.loadAuthorizations(step.account, step.order);
    bool allValid = true;
    bool someInvalid = false;
    std::list<std::string> details;
    for (const auto& authorization : authorizations) {
        const auto status = authorization.getStatus();
        if (status == Vevi::Authorization::VALID)
            continue;
        // One pending authorization settles that this call answers "check", so the rest is not
        // looked at. An invalid one met earlier is still reported below; one further on shows up
        // in a later call.
        if (status == Vevi::Authorization::PENDING) {
            allValid = false;
            break;
        }
        if (status == Vevi::Authorization::EXPIRED)
            throw Vevi::Exception("Authorization expired", true, "");
        // The loop continues after a failure to gather the error details of the other failed names
        // for one message.
        if (status == Vevi::Authorization::INVALID) {
            someInvalid = true;
            for (const auto& challenge : authorization.getChallenges())
                if (challenge->getStatus() == Vevi::Challenge::INVALID && !challenge->getError().is_null())
                    details.push_back(challenge->getError().at("detail").get<std::string>());
            continue;
        }
        for (const auto& challenge : authorization.getChallenges())
            if (challenge->getStatus() == Vevi::Challenge::PENDING || challenge->getStatus() == Vevi::Challenge::PROCESSING)
                allValid = false;
    }
    // Moves the list away, so the loop that reads it has to come first.
    step.order.setAuthsObj(std::move(authorizations));
    if (someInvalid)
        {
        // One detail per line: details A and B give "Authorization failed:", then A, then B.
        std::string text = "Authorization failed:";
        for (const auto& detail : details)
            text.append("\n").append(detail);
        throw Vevi::Exception(text, true, "");
    }
    json answer = answerOf(step, false, allValid ? "validated" : "check", request);
    step.addRetryAfter(answer);
    return answer;
}

json CheckValidation::finalizeOrder(json& request)
{
    Step step(request, "cv::fo: key 'directory' not found: ");
    // Refers to the string inside the request, which must stay unchanged until the client call is
    // done.
    const std::string& csr = request.at("csr").get_ref<const std::string&>();
    step.client.finalizeOrder(step.account, step.order, csr);
    bool final = false;
    const char* state = "validated";
    switch (step.order.getStatus()) {
    // PROCESSING is as good as VALID for this command, since nothing is left to submit. Waiting
    // for the certificate is left to fetchCertificate, which answers with "final" false until the
    // order is VALID.
    case Vevi::Order::PROCESSING:
    case Vevi::Order::VALID:
        final = true;
        state = "finalized";
        break;
    case Vevi::Order::INVALID:
        throwInvalidOrder(step.order);
    default:
        // Not treated as a failure: "validated" and "final" false remain, so the next call
        // refreshes the order and decides anew.
        Log::logf(Log::ERR, 0, nullptr, 0, "Unexpected acme order status received: '%s' -> retrying next time",
                  Vevi::Order::status2text(step.order.getStatus()).c_str());
        break;
    }
    json answer = answerOf(step, final, state, request);
    step.addRetryAfter(answer);
    return answer;
}

// ---- fetchCertificate

namespace {

bool sameName(const std::string& a, const std::string& b)
{
    // The lengths must be compared first, because std::equal reads as many characters from b as a
    // has.
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

// Whether the certificate names a DNS identifier of the order; DNS names
// compare without regard to case.
bool covers(const TlsCert& cert, const std::map<std::string, std::string>& identifier)
{
    // An identifier without a type counts as a DNS name; one of another type is accepted without a
    // comparison.
    if (identifier.count("type") && identifier.at("type") != "dns")
        return true;
    for (const auto& san : cert.getSan())
        if (sameName(san, identifier.at("value")))
            return true;
    return false;
}

} // namespace

json FetchCertificate::run(json& request)
{
    Vevi::Directory* directory = directoryOf(request, "fc::r: key 'directory' not found: ");
    Vevi::Client client(directory);
    Vevi::Account account(request.at("account"));
    Vevi::Order order(request.at("order").at("vevi"));
    // The order in the request may be older than the server's, for instance still PROCESSING after
    // finalizeOrder(), so its state is brought up to date before it is judged.
    client.updateOrder(account, order);
    std::list<TlsCert> chain;
    if (order.getStatus() == Vevi::Order::VALID) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Certificate ready -> fetching!");
        chain = client.fetchCertificate(account, order);
        // A valid order whose certificate cannot be read has not delivered,
        // and asking again fetches the same document: a final failure.
        if (chain.empty())
            throw Vevi::Exception("No certificate found in the answer from '" + Transfer::shown(order.getCertificate()) + "'",
                                  true, "");
        // A chain for other names is no answer to this order: handing it to
        // the panel would install a certificate the sites cannot use.
        if (!chain.empty())
            for (const auto& id : order.getIdentifiers())
                if (!covers(chain.front(), id))
                    throw Vevi::Exception("Certificate received does not cover '" + id.at("value") + "' of the order",
                                          true, "");
    }
    json result{{"order", {{"vevi", static_cast<json>(order)}}}, {"success", true}, {"final", false}};
    if (!client.getRetryAfter().empty())
        result["retryAfter"] = client.getRetryAfter().toIso8601();
    // An empty chain can only mean here that the order is not VALID yet, as an empty download has
    // thrown above. The answer then keeps "final" false and the caller asks again. The
    // certificates keep the order of the chain, so the one checked against the names comes first.
    if (!chain.empty()) {
        json certs = json::array();
        for (const auto& cert : chain)
            certs.push_back(cert.pem());
        result["certs"] = std::move(certs);
        result["final"] = true;
    }
    return result;
}

// ---- checkAri

json CheckAri::run(json& request)
{
    if (!request.is_object() || !request.contains("cert"))
        throw Vevi::Exception("Missing input 'cert'", false, "");
    json& configuration = request.at("configuration");
    // A missing "override" is added to the request's configuration as null by this access, and
    // null is what the directory lookup then receives.
    json override = configuration["override"];
    const std::string directoryUrl = configuration.at("directory").get<std::string>();
    Vevi::Directory* directory = Vevi::Directory::get(directoryUrl, override);
    const std::string renewalInfo = directory->getRenewalInfo();
    const std::string& pem = request["cert"].get_ref<const std::string&>();
    const std::string url = renewalInfo + "/" + Vevi::Order::certId(pem);

    Transfer::Request get;
    get.url = url;
    // A plain request for the renewal address followed by the certificate's id; neither an account
    // nor a client takes part.
    HttpResult result = Transfer::ofRun().exchange(get);
    if (result.getStatus() != 200)
        throw std::runtime_error("Failed to query VEVI ARI at URL '" + url + "'");
    json info = Transfer::parse(result.getBody());
    // Null, an empty object and an empty array all count as no result, so that "success" is never
    // reported without content.
    if (info.is_null() || (info.is_object() && info.empty()) || (info.is_array() && info.empty()))
        throw std::runtime_error("Empty VEVI ARI result from URL '" + url + "'");
    json answer{{"success", true}, {"result", std::move(info)}};
    // The authority's word on when to ask again (RFC 9773, section 4.3). It
    // is advice only: an unreadable value must not cost a valid window.
    const std::string& retry = result.getHeader("retry-after");
    if (!retry.empty()) {
        try {
            // The right side is evaluated before the key is created, so a value that cannot be
            // parsed leaves the answer without "retryAfter" rather than with a null.
            answer["retryAfter"] = Vevi::parseRetryAfter(retry).toIso8601();
        } catch (const std::exception& e) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Ignoring the unreadable Retry-After of '%s': %s",
                      Vevi::Transfer::shown(url).c_str(), e.what());
        }
    }
    return answer;
}
