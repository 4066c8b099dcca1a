// The module runs of TLS accounts: "createAccount" stores the new account
// and its products, "deactivateAccount" removes the account once the
// provider has deactivated it. Started on job-queue workers, ended on the
// process manager's loop thread, which takes its own pooled connection.

#include "server/Objects/Tls/TlsAccount.h"

#include "server/Certwright.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Tls/TlsProvider.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/ProcessManager.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <stdexcept>

namespace Objects {

namespace {

using nlohmann::json;

// Ceiling for the module's log text in one log entry. readAnswer stops adding lines once the text
// has this size and cuts the rest: a text of 15999 characters can still take one more line of
// 1003, and the resulting 17002 are cut back to 16000.
constexpr size_t kMaxLogText = 16000;

// Tells start whether the module gets "-d". With no configuration loaded, or a lookup that throws,
// the answer is false, so a missing setting does not stop a run.
bool debugLogging()
{
    try {
        return cfg && (*cfg)["log_level"] == "debug";
    } catch (const std::exception&) {
        return false;
    }
}

// What both runs log of the child's end; the answer (which may carry the
// account's key) only redacted.
void logRun(int exitCode, const std::string& out, const std::string& err)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "CertWright: return code %i", exitCode);
    if (!err.empty())
        Log::log(Log::WARNING, 0, nullptr, 0, "error output: " + Certwright::redactForLog(err));
    // The level is asked first, so a long answer is not redacted for a line that would be dropped.
    // The error output above has no such test because it is logged as a warning, even after exit
    // code 0.
    if (!out.empty() && Log::wants(Log::DEBUG, 0))
        Log::log(Log::DEBUG, 0, nullptr, 0, "output: " + Certwright::redactForLog(out));
}

// Steps shared by both answers: the duration and the module's own log.
json readAnswer(const std::string& out)
{
    // Throws on text that is not JSON; a "duration" that is no number or a log entry that is no
    // string throws below. Both callers run this while their end is still ProviderFailed, so such
    // an answer counts as the provider's failure even if it also says success.
    json answer = json::parse(out);
    if (answer.is_object() && answer.contains("duration"))
        Log::logf(Log::INFO, 0, nullptr, 0, "CertWright duration: %ld", answer["duration"].get<long>());
    if (answer.is_object() && answer.contains("log") && !Certwright::emptyJson(answer["log"])) {
        // Every element is checked; the log line itself stays bounded.
        std::string text = "CertWright log messages:";
        for (const json& line : answer["log"]) {
            const std::string& entry = line.get_ref<const std::string&>();
            if (text.size() < kMaxLogText)
                text += "\n# " + entry.substr(0, 1000);
        }
        Log::log(Log::DEBUG, 0, nullptr, 0, text.substr(0, kMaxLogText));
    }
    return answer;
}

// Success is the boolean true and nothing else: {"success": 1} or {"success": "true"} gives false.
// The type is tested before the value is read, so an odd answer leads to failCall's message
// instead of a JSON type error.
bool succeeded(const json& answer)
{
    return answer.is_object() && answer.contains("success") && answer["success"].is_boolean() &&
           answer["success"].get<bool>();
}

// Ends the reading of an answer by exception; the catch blocks of the runs turn it into the
// failure text for the callback. A detail of "rate limit" gives "Call not successful. (rate
// limit)", and a longer detail is cut to 500 characters.
[[noreturn]] void failCall(const json& answer)
{
    std::string text = "Call not successful.";
    if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
        text += " (" + answer["detail"].get<std::string>().substr(0, 500) + ")";
    throw std::runtime_error(text);
}

// Belongs in a catch block, before another exception can replace the trace being read. An empty
// trace writes nothing.
void logTrace()
{
    const std::string& trace = ExceptionTracer::getLastExceptionMsg();
    if (!trace.empty())
        Log::log(Log::EMERG, 0, nullptr, 0, trace);
}

// The request of both commands: what the provider keeps for its module.
void addProvider(json& request, const TlsProvider* provider)
{
    // Set after the account's parameters are already in the request, so the provider's
    // configuration replaces a parameter of the same name. An account without a provider passes a
    // null configuration on to budgeted.
    request["configuration"] = Certwright::budgeted(provider ? provider->getConfiguration() : json(),
                                                    TlsAccount::kRunTimeout);
    if (provider && !Certwright::emptyJson(provider->getCache()))
        request["cache"] = provider->getCache();
}

} // namespace

TlsAccount::CertwrightProcess::CertwrightProcess(EventLoop& loop, bool blocking, std::string key,
                                                 std::unique_ptr<TlsAccount> account, ExitCallback exitCallback)
    : Process(loop, blocking, std::move(key)), _account(std::move(account)), _exitCallback(std::move(exitCallback))
{
}

TlsAccount::CertwrightProcess::~CertwrightProcess()
{
    // The callback goes first, so whatever it captured is destroyed while the account still
    // exists.
    _exitCallback = nullptr;
    _account.reset();
}

void TlsAccount::CertwrightProcess::exitHandler(int pid, int status)
{
    Process::exitHandler(pid, status);
    // Declared before the callback is called, so the process is closed after the callback has
    // returned, and also when it throws. The account lives in the process, so no member may be
    // used once this destructor has run.
    struct Closer {
        Process& p;
        ~Closer() { ProcessManager::close(p); }
    } closer{*this};
    if (_exitCallback)
        _exitCallback(exitCode(), terminatingSignal(), getStdout(), getStderr(), *_account);
}

void TlsAccount::start(std::unique_ptr<TlsAccount> account, const char* command, const json& request,
                       CertwrightProcess::ExitCallback exitCallback)
{
    // The provider belongs to the account, so it is read here, before the account moves into the
    // process.
    const TlsProvider* provider = account->getProvider();
    const std::string path = Certwright::modulePath(provider ? provider->getModule() : std::string());
    std::vector<std::string> args;
    if (debugLogging())
        args.emplace_back("-d");
    args.emplace_back(command);
    // Bytes that are not valid UTF-8 are replaced; with its default handler dump would throw on
    // them and the run would not start.
    const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);

    // The limit is set before newProcess, so it already holds for the first run of the group.
    ProcessManager::setLimit(kProcessGroup, kProcessLimit);
    auto& process = ProcessManager::newProcess<CertwrightProcess>(true, kProcessGroup, std::move(account),
                                                                  std::move(exitCallback));
    try {
        // The request travels over standard input and not among the arguments, since arguments can
        // be seen in the system's process list and the request may carry the account's key.
        process.exec(path, args, kRunTimeout, {});
        process.writeStdin(text);
        process.startWatchers();
    } catch (...) {
        // A run that never started must not hold one of the group's places.
        ProcessManager::close(process);
        throw;
    }
}

void TlsAccount::asyncCreate(std::unique_ptr<TlsAccount> account, const UserInfo& user, Callback callback)
{
    // Copied out now, because the lambda runs later on the loop thread, when the user reference
    // may no longer be valid.
    const uint64_t customerId = user.getCustomerId();
    try {
        // The parameters form the top level of the request. Parameters that are not an object,
        // such as null, give an empty one, so addProvider can add its keys.
        json request = account->getParams().is_object() ? account->getParams() : json::object();
        addProvider(request, account->getProvider());
        // From here the process owns the account, and the callback sits in the lambda: neither may
        // be used again in this function, its catch block included.
        start(std::move(account), "createAccount", request,
              [customerId, callback = std::move(callback)](int exitCode, int, const std::string& out,
                                                           const std::string& err, TlsAccount& acc) {
                  logRun(exitCode, out, err);
                  if (exitCode != 0) {
                      Log::logf(Log::ERR, 0, nullptr, 0,
                                "certwright returned with exitcode %d from createAccount command", exitCode);
                      callback(RunEnd::ProviderFailed, acc, "Failed to create TLS account. see log for details!");
                      return;
                  }
                  std::string failure;
                  RunEnd end = RunEnd::ProviderFailed;
                  try {
                      const json answer = readAnswer(out);
                      if (!succeeded(answer))
                          failCall(answer);
                      if (answer.contains("account"))
                          acc._accountObject = answer["account"];
                      if (answer.contains("id"))
                          acc._accountId = answer["id"].get<std::string>();
                      if (answer.contains("createdAt"))
                          acc._created = Date(answer["createdAt"].get<std::string>(), Date::RFC3339);
                      else
                          acc._created = Date();
                      // The provider's answer has been read; what fails from
                      // here is the panel's.
                      end = RunEnd::PanelFailed;
                      DB::Connection db = DbPool::getConnection();
                      acc.saveInt(db, customerId);
                      if (answer.contains("products"))
                          for (const json& element : answer["products"]) {
                              // The end switches for each product: reading the element judges the
                              // provider's answer, saving it is the panel's work. A malformed
                              // second product therefore reports ProviderFailed although the
                              // account was stored before.
                              end = RunEnd::ProviderFailed;
                              TlsProduct product(element, acc._id, acc.language);
                              end = RunEnd::PanelFailed;
                              product.save(db);
                          }
                      end = RunEnd::Done;
                  } catch (const std::exception& e) {
                      failure = e.what();
                      // An empty failure text means success to the receiver, so an exception
                      // without a message gets a text of its own.
                      if (failure.empty())
                          failure = "Unknown error while registering account";
                      Log::logf(Log::ERR, 0, nullptr, 0, "Error while registering TlsAccount: %s", failure.c_str());
                      logTrace();
                  } catch (...) {
                      failure = "Unknown error while registering account";
                      Log::log(Log::ERR, 0, nullptr, 0, failure);
                      logTrace();
                  }
                  // Outside the try, so an exception thrown by the callback is not taken for a
                  // failed registration and does not cause a second call.
                  callback(end, acc, failure);
              });
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error while creating account: ") + e.what());
    }
}

void TlsAccount::asyncDeactivate(std::unique_ptr<TlsAccount> account, const UserInfo& user, Callback callback)
{
    const uint64_t customerId = user.getCustomerId();
    try {
        // Unlike a creation, the request nests the stored account object under "account" and
        // leaves the parameters out.
        json request = {{"account", account->getAccountObject()}};
        addProvider(request, account->getProvider());
        start(std::move(account), "deactivateAccount", request,
              [customerId, callback = std::move(callback)](int exitCode, int, const std::string& out,
                                                           const std::string& err, TlsAccount& acc) {
                  logRun(exitCode, out, err);
                  if (exitCode != 0) {
                      Log::logf(Log::ERR, 0, nullptr, 0,
                                "certwright returned with exitcode %d from deactivateAccount command", exitCode);
                      callback(RunEnd::ProviderFailed, acc, "Failed to deactivate TLS account. see log for details!");
                      return;
                  }
                  std::string failure;
                  RunEnd end = RunEnd::ProviderFailed;
                  try {
                      const json answer = readAnswer(out);
                      // A refusal throws before removeInt is reached, so the row stays while the
                      // provider has not confirmed the deactivation.
                      if (!succeeded(answer))
                          failCall(answer);
                      // Deactivated at the provider: what fails from here is
                      // the panel's.
                      end = RunEnd::PanelFailed;
                      DB::Connection db = DbPool::getConnection();
                      acc.removeInt(db, customerId);
                      end = RunEnd::Done;
                  } catch (const std::exception& e) {
                      failure = e.what();
                      if (failure.empty())
                          failure = "Unknown error while deactivating account";
                      Log::logf(Log::ERR, 0, nullptr, 0, "Error while deactivating TlsAccount: %s", failure.c_str());
                      logTrace();
                  } catch (...) {
                      failure = "Unknown error while deactivating account";
                      Log::log(Log::ERR, 0, nullptr, 0, failure);
                      logTrace();
                  }
                  callback(end, acc, failure);
              });
    } catch (const std::exception& e) {
        // Reached when the run could not be prepared or started. The caller learns it from this
        // exception alone, as the callback is not called.
        throw std::runtime_error(std::string("Error while deactivating account: ") + e.what());
    }
}

} // namespace Objects
