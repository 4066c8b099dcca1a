// The certificate module runs of a TLS job: the request each command sends,
// the child in the process group "CertWright", and the handling of the
// module's answer on the loop thread.
//
// The answer is a peer's input: it is bounded in size and nesting, every
// member is type-checked, and what is logged of it has its secrets (the
// account document, keys, the external-binding key) replaced and is cut.

#include "server/Objects/Tls/TlsProduct.h"

#include "common/ProcessManager.h"
#include "server/Certwright.h"
#include "server/Objects/Tls/TlsAccount.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsDns.h"
#include "server/Objects/Tls/TlsDv.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsLog.h"
#include "server/Objects/Tls/TlsProvider.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace Objects {

namespace {

using json = nlohmann::json;

const char* const kAnswerSecretKeys[] = {"account", "key", "privateKey", "eab-hmac"};

void redactSecrets(json& j, int depth)
{
    if (depth > TlsProduct::kMaxDepth) {
        j = "[cut]";
        return;
    }
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            bool secret = false;
            for (const char* k : kAnswerSecretKeys)
                secret = secret || it.key() == k;
            if (secret)
                it.value() = "[redacted]";
            else
                redactSecrets(it.value(), depth + 1);
        }
    } else if (j.is_array()) {
        for (auto& e : j)
            redactSecrets(e, depth + 1);
    }
}

const char* runPrefixOf(TlsProduct::CertwrightProcess::Command c)
{
    switch (c) {
    case TlsProduct::CertwrightProcess::REQUEST: return "Error while creating certificate order: ";
    case TlsProduct::CertwrightProcess::VALIDATE: return "Error while requesting domain validation: ";
    case TlsProduct::CertwrightProcess::FETCH: return "Error while fetching certificate: ";
    }
    return "";
}

bool answerBool(const json& a, const char* key)
{
    auto it = a.find(key);
    if (it == a.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw std::runtime_error(std::string("module answer: '") + key + "' is not a boolean");
    return it->get<bool>();
}

std::string answerString(const json& a, const char* key)
{
    auto it = a.find(key);
    if (it == a.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        throw std::runtime_error(std::string("module answer: '") + key + "' is not a string");
    return it->get<std::string>();
}

// The module logs its own steps too when the panel logs at debug level. A
// program that loaded no configuration of the panel's items (the tests)
// runs it quietly.
bool moduleDebug()
{
    try {
        return cfg && (*cfg)["log_level"] == "debug";
    } catch (const std::runtime_error&) {
        return false;
    }
}

// How long a job waits for an authority that is not ready yet: 15 seconds
// unless the setting "tls.job.retry" says otherwise (0 or no number counts
// as unset).
unsigned notReadyRetrySeconds()
{
    const uint32_t seconds = QvDefaults::getUInt32("tls.job.retry", "15");
    return seconds == 0 ? 15 : std::min<uint32_t>(seconds, 86400);
}

void wakeDriverIn(EventLoop& loop, double seconds)
{
    loop.watchTimerOneShot(seconds < 0 ? 0 : seconds, [](int) { TlsJob::wakeDriver(); });
}

// Switches one name of an issued certificate to HTTPS where its subdomain
// serves HTTP and has no certificate yet, or to this certificate where it
// has another.
void enableHttpsFor(DB::Connection& conn, const TlsCert& cert, const std::string& name)
{
    uint64_t sd = 0;
    try {
        sd = HostNames::getIdsByName(conn, static_cast<uint32_t>(cert.getCustomerId()), name, "en", true, 0).second;
    } catch (const std::runtime_error&) {
        // No host of this name (a wildcard whose zone has no "*" host): the
        // certificate's other names and its roll-out go on.
        return;
    }
    auto st = conn.prepare("SELECT * FROM SUBDOMAINS WHERE SD_ID=:1");
    st->bindUInt64(&sd);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row) {
        Log::logf(Log::ERR, 0, nullptr, 0, "subdomain %lu not found!?", static_cast<unsigned long>(sd));
        return;
    }
    SqlFactory f;
    const unsigned long certId = cert.getId();
    if (!row->isNull("SD_WEBCONFIG") && row->isNull("SD_SSL_CERTID")) {
        Log::log(Log::INFO, 0, nullptr, 0, "Enabling HTTPS for subdomain: " + name);
        const uint32_t web = row->uint32("SD_WEBCONFIG");
        if (web != 6)
            f.add("SD_SSL_WEBCONFIG", web);
        f.add("SD_SSL_WEBDESTINATION", row->string("SD_WEBDESTINATION"));
        if (!row->isNull("SD_WEBAPPID"))
            f.add("SD_SSL_WEBAPPID", static_cast<unsigned long>(row->uint64("SD_WEBAPPID")));
        f.add("SD_WEBCONFIG", 6);
        f.add("SD_SSL_CERTID", certId);
    } else if (!row->isNull("SD_SSL_WEBCONFIG") && row->uint32("SD_SSL_WEBCONFIG") != 0 &&
               row->uint64("SD_SSL_CERTID") != certId) {
        Log::log(Log::INFO, 0, nullptr, 0, "Switching TLS certificate for subdomain: " + name);
        f.add("SD_SSL_CERTID", certId);
    }
    if (f.size() == 0)
        return;
    auto up = f.getUpdateStmt(conn, "SUBDOMAINS", ("SD_ID=:" + std::to_string(f.size() + 1)).c_str(), 0);
    up->bindUInt64(&sd);
    up->execute();
}

} // namespace

json TlsProduct::parseAnswer(const std::string& output)
{
    if (output.size() > kMaxAnswer)
        throw std::runtime_error("module answer of " + std::to_string(output.size()) + " bytes is too large");
    json::parser_callback_t bound = [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth)
            throw std::runtime_error("module answer is nested too deeply");
        return true;
    };
    return json::parse(output, bound);
}

std::string TlsProduct::loggable(const std::string& output, size_t maxLen)
{
    std::string text;
    try {
        json j = parseAnswer(output);
        redactSecrets(j, 0);
        text = j.dump();
    } catch (const std::exception&) {
        // Not JSON: nothing can be told apart, so nothing of it is shown.
        text = "<" + std::to_string(output.size()) + " bytes that are not a JSON answer>";
    }
    if (text.size() > maxLen)
        text = text.substr(0, maxLen) + "...";
    return text;
}

void TlsProduct::order(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job)
{
    run(conn, cert, job, CertwrightProcess::REQUEST);
}

void TlsProduct::validate(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job)
{
    run(conn, cert, job, CertwrightProcess::VALIDATE);
}

void TlsProduct::fetch(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job)
{
    run(conn, cert, job, CertwrightProcess::FETCH);
}

void TlsProduct::run(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job,
                     CertwrightProcess::Command command)
{
    json req = {{"uniqueId", job->getId()}};
    // Through the objects, so that the account document is read (and
    // decrypted) one way only and a provider that is gone is reported as
    // such; the module name is checked before it reaches an exec.
    const TlsAccount account(conn, tlsAccountId, language, nullptr);
    req["account"] = account.getAccountObject();
    const TlsProvider provider(conn, account.getProviderName(), language);
    req["configuration"] = Certwright::budgeted(provider.getConfiguration(), kRunLimitSeconds);
    req["cache"] = provider.getCache();
    const std::string path = Certwright::modulePath(provider.getModule());
    switch (command) {
    case CertwrightProcess::REQUEST:
        req["domains"] = cert.getNames();
        if (job->isAri() && cert.hasCertObj())
            req["cert"] = cert.getCertObj().pem();
        break;
    case CertwrightProcess::VALIDATE: {
        req["order"] = job->getData();
        req["csr"] = Base64::encode(cert.csrDer(), true, 0);
        req["validations"] = TlsDns::methods(cert.getNames());
        break;
    }
    case CertwrightProcess::FETCH:
        req["order"] = job->getData();
        break;
    }
    const std::string input = Certwright::compactJson(req);
    const char* prefix = runPrefixOf(command);

    ProcessManager::setLimit("CertWright", 3);
    CertwrightProcess* proc = nullptr;
    try {
        proc = &ProcessManager::newProcess<CertwrightProcess>(true, "CertWright", job, command);
    } catch (const std::length_error& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s%s", prefix, e.what());
        job->setRetry(Date());
        job->save(conn);
        return;
    }
    try {
        std::vector<std::string> args;
        if (moduleDebug())
            args.emplace_back("-d");
        args.emplace_back(CertwrightProcess::commandWord(command));
        proc->exec(path, args, kRunLimitSeconds, {});
        proc->writeStdin(input);
        proc->startWatchers();
    } catch (const std::runtime_error& e) {
        // A run that never started must not count against the group.
        ProcessManager::close(*proc);
        throw std::runtime_error(prefix + std::string(e.what()));
    }
}

TlsProduct::CertwrightProcess::CertwrightProcess(EventLoop& loop, bool blocking, std::string group,
                                                 std::shared_ptr<TlsJob> job, Command command)
    : Process(loop, blocking, std::move(group)), _job(std::move(job)), _command(command)
{
    TlsJob::markRun(_job->getId(), true);
}

TlsProduct::CertwrightProcess::~CertwrightProcess()
{
    TlsJob::markRun(_job->getId(), false);
}

const char* TlsProduct::CertwrightProcess::commandWord(Command c)
{
    switch (c) {
    case REQUEST: return "requestCertificate";
    case VALIDATE: return "checkValidation";
    case FETCH: return "fetchCertificate";
    }
    return "";
}

void TlsProduct::CertwrightProcess::cutOff(size_t collected)
{
    if (_cut || collected <= kMaxAnswer)
        return;
    _cut = true;
    Log::logf(Log::ERR, 0, nullptr, 0, "CertWright tool for TLS job %lu wrote more than %zu bytes -> killed",
              static_cast<unsigned long>(_job->getId()), kMaxAnswer);
    signal(SIGKILL);
}

// Checked before the base reads on: its read may end the run and destroy
// this object.
void TlsProduct::CertwrightProcess::stdoutHandler(int revents)
{
    cutOff(getStdout().size());
    Process::stdoutHandler(revents);
}

void TlsProduct::CertwrightProcess::stderrHandler(int revents)
{
    cutOff(getStderr().size());
    Process::stderrHandler(revents);
}

void TlsProduct::CertwrightProcess::exitHandler(int pid, int status)
{
    Process::exitHandler(pid, status);
    try {
        // The last read may have brought the output past the bound without
        // another handler call to see it.
        const bool cut = _cut || getStdout().size() > kMaxAnswer || getStderr().size() > kMaxAnswer;
        if (exitCode() != 0 || cut) {
            Log::logf(Log::ERR, 0, nullptr, 0, "CertWright tool returned with exit code %i", exitCode());
            if (!getStdout().empty())
                Log::log(Log::ERR, 0, nullptr, 0, "- output: " + loggable(getStdout(), 2048));
            if (!getStderr().empty())
                Log::logf(Log::ERR, 0, nullptr, 0, "- error: %.2048s", getStderr().c_str());
            // The time limit first: a run killed for it may have written a
            // lot before.
            if (timedOut())
                backOff(StringUtil::sprintf("certificate module did not answer within %.0f s", timeout()));
            else if (cut)
                backOff(StringUtil::sprintf("certificate module wrote more than %zu MiB", kMaxAnswer >> 20));
            else if (terminatingSignal() != 0)
                backOff(StringUtil::sprintf("certificate module ended by signal %d", terminatingSignal()));
            else
                backOff(StringUtil::sprintf("certificate module ended with exit code %d", exitCode()));
        } else {
            handleAnswer(getStdout());
        }
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "CertWright answer for TLS job %lu not handled: %.512s",
                  static_cast<unsigned long>(_job->getId()), e.what());
    }
    // Last: destroys this object.
    ProcessManager::close(*this);
}

void TlsProduct::CertwrightProcess::backOff(const std::string& why)
{
    Log::logf(Log::ERR, 0, nullptr, 0, "TLS job %lu: %s", static_cast<unsigned long>(_job->getId()), why.c_str());
    DB::Connection conn = DbPool::getConnection();
    Date retry;
    retry.addHMS(0, 0, kFailedRunBackoffSeconds);
    _job->setError(false, why);
    // Also ends the order's in-progress mark, which would otherwise hold a
    // new order back for an hour rather than for the back-off.
    _job->setRetry(retry);
    _job->save(conn);
}

void TlsProduct::CertwrightProcess::handleAnswer(const std::string& out)
{
    if (Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0, "CertWright output: " + loggable(out, 4096));
    json answer = parseAnswer(out);
    bool success = false;
    if (answer.is_object()) {
        success = answerBool(answer, "success");
        if (auto d = answer.find("duration"); d != answer.end() && d->is_number_integer())
            Log::logf(Log::INFO, 0, nullptr, 0, "CertWright duration: %ld", d->get<long>());
        if (auto l = answer.find("log"); l != answer.end() && l->is_array() && !l->empty()) {
            std::string text;
            for (const auto& line : *l)
                text += "\n# " + (line.is_string() ? line.get<std::string>().substr(0, 1024) : line.dump().substr(0, 1024));
            if (text.size() > 16384)
                text = text.substr(0, 16384) + "...";
            Log::log(Log::DEBUG, 0, nullptr, 0, "CertWright log messages:" + text);
        }
    }
    DB::Connection conn = DbPool::getConnection();
    // What wakes the driver or rolls the certificate out waits for the
    // answer's rows: a run again must not do it twice, and a roll-out is
    // slow work that must hold no lock of the booking.
    std::vector<std::function<void()>> after;
    auto book = [&](TlsJob& job) {
        const unsigned long certId = job.getCertId();
        if (answer.is_object())
            if (auto c = answer.find("cache"); c != answer.end() && c->is_object())
                job.updateCache(conn, *c);

        // The certificate's order ends failed with the reason.
        auto markOrderFailed = [&](const std::string& detail) {
            const Date now;
            auto st =
                conn.prepare("UPDATE SSLCERTS SET SSL_ORDERSTATUS=2, SSL_ORDERMSG=:1, SSL_ORDERCHECK=:2 "
                             "WHERE SSL_ID=:3");
            const uint64_t id = certId;
            st->bindString(detail.c_str());
            st->bindDateTime(now);
            st->bindUInt64(&id);
            st->execute();
        };
        auto failOrder = [&](const std::string& detail) {
            TlsDv::deleteFiles(conn, job.getId());
            markOrderFailed(detail);
            TlsCert cert(conn, certId, "en");
            const bool renewing = cert.hasCertObj() && !cert.getCertObj().notAfter().empty();
            TlsCertLog::write(conn, certId,
                              (renewing ? "Error while renewing TLS certificate (certwright): "
                                        : "Error while requesting TLS certificate (certwright): ") +
                                  detail);
        };

        if (!success) {
            Log::log(Log::INFO, 0, nullptr, 0, "CertWright request *not* successful: " + loggable(out, 2048));
            const bool fatal = answer.is_object() && answerBool(answer, "final");
            const std::string detail = answer.is_object() ? answerString(answer, "detail") : std::string();
            job.setError(fatal, detail.substr(0, 4096));
            job.save(conn);
            if (!fatal) {
                Log::log(Log::DEBUG, 0, nullptr, 0, "Not final");
                return;
            }
            failOrder(detail.substr(0, 4096));
            return;
        }

        const bool logValidation = QvDefaults::getUInt32("tls.log.validation", "0") == 1;
        bool dnsWritten = false;
        auto storeValidations = [&](Date& expiry) {
            try {
                const TlsCert cert(conn, certId, "en");
                // The TXT records first: they are checked and written in one
                // transaction, and a refusal of the files below removes them
                // again with the order.
                dnsWritten = TlsDns::storeChallenges(conn, cert, answer["validations"]);
                createDomainValidation(conn, certId, answer["validations"], expiry, TlsDns::dnsNames(cert.getNames()));
                return true;
            } catch (const TlsDv::RefusedChallenge& e) {
                // Nothing was stored and nothing goes to an agent: the order
                // cannot be completed by this panel.
                Log::logf(Log::ERR, 0, nullptr, 0, "TLS job %lu: %s", static_cast<unsigned long>(job.getId()),
                          e.what());
                job.setError(true, e.what());
                job.save(conn);
                failOrder(e.what());
                return false;
            }
        };

        switch (_command) {
        case REQUEST: {
            Date expiry(static_cast<time_t*>(nullptr));
            if (answer.contains("validations") && !storeValidations(expiry))
                return;
            if (answer.contains("order"))
                job.setData(answer["order"]);
            job.setState(TlsJob::STATE_PREPARE_VALIDATION);
            if (!expiry.empty())
                job.setExpire(expiry);
            job.save(conn);
            TlsCertLog::write(conn, certId, "Certificate requested (certwright)");
            after.emplace_back([] { TlsJob::wakeDriver(); });
            return;
        }
        case VALIDATE: {
            if (answer.contains("order"))
                job.setData(answer["order"]);
            if (answer.contains("validations")) {
                Date expiry(static_cast<time_t*>(nullptr));
                if (!storeValidations(expiry))
                    return;
                if (logValidation)
                    TlsCertLog::write(conn, certId, "TLS validation created (certwright)");
                if (!expiry.empty())
                    job.setExpire(expiry);
                // New TXT values must be served before the authority is asked
                // again: back to waiting for the name servers.
                if (dnsWritten)
                    job.setState(TlsJob::STATE_PREPARE_VALIDATION);
                job.save(conn);
                return;
            }
            if (answerBool(answer, "final")) {
                job.setState(TlsJob::STATE_WAIT_ISSUANCE);
                TlsDv::deleteFiles(conn, job.getId());
                if (logValidation)
                    TlsCertLog::write(conn, certId, "TLS validation successful (certwright)");
                if (job.hasChanges())
                    job.save(conn);
                const std::string retryAfter = answerString(answer, "retryAfter");
                if (!retryAfter.empty()) {
                    const Date at(retryAfter, Date::RFC3339);
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "CertWright got retryAfter: %s", at.toIso8601().c_str());
                    long seconds = (at - Date()).toSeconds();
                    // An authority may not park a job for longer than a day.
                    if (seconds > 86400)
                        seconds = 86400;
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "Setting timer for %ld to continue", seconds);
                    after.emplace_back([this, s = static_cast<double>(seconds)] { wakeDriverIn(loop(), s); });
                } else {
                    after.emplace_back([] { TlsJob::wakeDriver(); });
                }
                return;
            }
            job.setState(TlsJob::STATE_WAIT_VALIDATION);
            const unsigned wait = notReadyRetrySeconds();
            Date retry;
            retry.addHMS(0, 0, wait);
            job.setRetry(retry);
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Not yet validated -> retrying in %us", wait);
            after.emplace_back([this, s = wait] { wakeDriverIn(loop(), s); });
            if (job.hasChanges())
                job.save(conn);
            return;
        }
        case FETCH: {
            if (answer.contains("order"))
                job.setData(answer["order"]);
            if (answerBool(answer, "final")) {
                job.setState(TlsJob::STATE_DONE);
                std::unique_ptr<TlsCert> stored;
                bool autoEnable = false;
                auto certs = answer.find("certs");
                if (certs != answer.end() && certs->is_array()) {
                    std::vector<std::string> pems;
                    for (const auto& c : *certs) {
                        if (!c.is_string())
                            throw std::runtime_error("module answer: 'certs' holds a value that is not a string");
                        pems.push_back(c.get<std::string>());
                    }
                    auto cert = std::make_unique<TlsCert>(conn, certId, "en");
                    try {
                        if (pems.empty())
                            throw basic_Object::InputException("No certificate in the module's answer");
                        cert->cert(pems.front());
                        if (pems.size() > 1)
                            cert->chain(std::vector<std::string>(pems.begin() + 1, pems.end()));
                        autoEnable = cert->autoEnable();
                        cert->autoEnable(false);
                        cert->save(conn, {{"SSL_STATUS", 2}, {"SSL_ORDERMSG", static_cast<const char*>(nullptr)},
                                          {"SSL_ORDERSTATUS", 0}});
                        TlsCertLog::write(conn, certId, "Certificate issued (certwright)");
                        stored = std::move(cert);
                    } catch (const basic_Object::InputException& e) {
                        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to save certificate: %s", e.what());
                        job.setError(true, std::string("Failed to save certificate: ") + e.what());
                        markOrderFailed(e.what());
                    }
                } else {
                    Log::log(Log::DEBUG, 0, nullptr, 0, "'certs' empty from certwright.vevi");
                }
                if (job.hasChanges())
                    job.save(conn);
                if (stored) {
                    if (autoEnable)
                        for (const auto& name : stored->getNames())
                            enableHttpsFor(conn, *stored, name);
                    after.emplace_back([&conn, certId, autoEnable, cert = std::shared_ptr<TlsCert>(std::move(stored))] {
                        if (autoEnable)
                            TlsCert::announceChange(certId);
                        cert->deploy(conn);
                    });
                }
            } else {
                job.setState(TlsJob::STATE_WAIT_ISSUANCE);
                const unsigned wait = notReadyRetrySeconds();
                Log::logf(Log::DEBUG, 0, nullptr, 0, "still Waiting for certificate -> retry in %u seconds!", wait);
                Date retry;
                retry.addHMS(0, 0, wait);
                job.setRetry(retry);
                after.emplace_back([this, s = wait] { wakeDriverIn(loop(), s); });
                if (job.hasChanges())
                    job.save(conn);
            }
            after.emplace_back([this, s = 5] { wakeDriverIn(loop(), s); });
            return;
        }
        }
    };
    // The module answers once: a booking the database gave up (a request
    // holding the certificate's or the job's row, a deadlock) is run again
    // from the job as it was, or the issued certificate or the order's
    // validations would be lost and ordered again from the authority. The
    // answer's writes land together, so a run again never finds half of
    // them. This runs on the loop thread: each lock wait stalls the loop for
    // up to the lock time-out.
    DB::runAgainOnConflict("booking of a certificate module's answer", [&] {
        after.clear();
        TlsJob job = *_job;
        DB::Transaction tx(conn);
        // The certificate's row first, before anything of it is read: what
        // the booking writes follows from the certificate as it is now (a
        // switch of its automatic HTTPS committed meanwhile), not from the
        // transaction's snapshot; and the row is locked before the job's,
        // as a new job's check takes them.
        TlsJob::lockCertificate(conn, job.getCertId());
        book(job);
        tx.commit();
        *_job = job;
    });
    for (const auto& fn : after)
        fn();
}

} // namespace Objects
