// certwright.vevi: one VEVI certificate operation per run. The command word
// comes on the command line, the request as one JSON document on standard
// input, and the result goes out as one JSON document on standard output.

#include "Args.h"
#include "Commands.h"
#include "LogChannelList.h"
#include "Vevi/Account.h"
#include "Vevi/Directory.h"
#include "Vevi/Exception.h"
#include "Vevi/Transfer.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <libintl.h>
#include <list>
#include <sstream>
#include <string>
#include <unistd.h>

using json = nlohmann::json;

namespace {

const char* const versionLine = "Quintovale version 0.0.1 (build 17991)";
// A request the program cannot read is the caller's fault (EX_DATAERR).
constexpr int exitBadRequest = 65;

// Secrets of a request that must not reach the log, even in debug mode: the
// account document and the binding credentials given for a new account.
json maskedRequest(const json& request)
{
    json copy = request;
    if (copy.is_object()) {
        if (copy.contains("account"))
            Vevi::Account::maskForLog(copy["account"]);
        for (const char* secret : {"eab-hmac", "eab-kid"})
            if (copy.contains(secret))
                copy[secret] = Vevi::Account::masked;
    }
    return copy;
}

// How long the run may talk to the authority in all: "timeBudget" seconds
// of the configuration, else the default. A run that waits longer than the
// panel does helps nobody.
int timeBudgetOf(const json& request)
{
    if (!request.is_object())
        return Vevi::Transfer::defaultBudgetSeconds;
    auto configuration = request.find("configuration");
    if (configuration == request.end() || !configuration->is_object())
        return Vevi::Transfer::defaultBudgetSeconds;
    auto budget = configuration->find("timeBudget");
    if (budget == configuration->end())
        return Vevi::Transfer::defaultBudgetSeconds;
    if (!budget->is_number_integer() || budget->get<int64_t>() < 1 || budget->get<int64_t>() > 3600) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Ignoring 'timeBudget': not a number of seconds from 1 to 3600");
        return Vevi::Transfer::defaultBudgetSeconds;
    }
    return static_cast<int>(budget->get<int64_t>());
}

// The roots servers are verified against: "trustDirectory" of the
// configuration, a hashed certificate directory of the host's own (the
// system's roots with a private root added, say), else the system's. A
// relative path would depend on where the panel happens to start the
// program.
std::string trustDirectoryOf(const json& request)
{
    if (!request.is_object())
        return Vevi::Transfer::systemTrustDirectory;
    auto configuration = request.find("configuration");
    if (configuration == request.end() || !configuration->is_object())
        return Vevi::Transfer::systemTrustDirectory;
    auto directory = configuration->find("trustDirectory");
    if (directory == configuration->end())
        return Vevi::Transfer::systemTrustDirectory;
    if (!directory->is_string() || directory->get_ref<const std::string&>().rfind('/', 0) != 0
        || directory->get_ref<const std::string&>().find('\0') != std::string::npos) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Ignoring 'trustDirectory': not an absolute path");
        return Vevi::Transfer::systemTrustDirectory;
    }
    return directory->get<std::string>();
}

// The whole request, in blocks: a stream iterator takes a call per byte,
// which for a request with an account and a CSR cost as much as parsing it.
std::string readAll(FILE* in)
{
    std::string text;
    char block[16384];
    size_t n;
    while ((n = fread(block, 1, sizeof block, in)) > 0)
        text.append(block, n);
    return text;
}

void setError(json& result, const char* detail)
{
    result["success"] = false;
    result["final"] = true;
    result["detail"] = detail;
}

void printBanner()
{
    printf("certwright.vevi - VEVI certificate module of Quintovale\n\n");
}

void printBannerEnd()
{
    printf("\n");
}

} // namespace

int main(int argc, char* argv[])
{
    std::list<std::string> collected;
    auto channel = std::make_unique<LogChannelList>(collected, Log::INFO, std::list<unsigned char>{});

    ExceptionTracer::enable();
    ExceptionTracer::ignore("Vevi::Exception");

    setlocale(LC_ALL, "");
    bindtextdomain("certwright.vevi", "/usr/share/locale");
    textdomain("certwright.vevi");

    Daemon::cleanEnv({"LANG", "TZ"});
    Proctitle::init(argc, argv);

    switch (Args::parse(argc, argv)) {
    case 1:
        return 64;
    case 2:
        printBanner();
        Args::printHelp();
        printBannerEnd();
        fflush(stdout);
        return 0;
    case 3:
        printf("%s\n", versionLine);
        fflush(stdout);
        return 0;
    default:
        break;
    }

    if (!Daemon::safeInit()) {
        fprintf(stderr, "%s: %s\n", argv[0], Daemon::getError().c_str());
        return 71;
    }
    if (Args::isDebug())
        channel->setLevel(Log::DEBUG);

    const char* command = Args::getCommand();
    Log::logf(Log::DEBUG, 0, nullptr, 0, "CMD: %s", command);

    json result;
    json request;
    int exitStatus = 0;
    Commands::run_t run = Commands::find(command);
    bool requestRead = true;
    if (run) {
        std::string input = readAll(stdin);
        try {
            request = json::parse(input);
        } catch (const std::exception& e) {
            requestRead = false;
            Log::logf(Log::ERR, 0, nullptr, 0, "Request is not a JSON document: %s", e.what());
            setError(result, e.what());
            exitStatus = exitBadRequest;
        }
        if (requestRead && Log::wants(Log::DEBUG, 0))
            Log::log(Log::DEBUG, 0, nullptr, 0, "INPUT: " + maskedRequest(request).dump());
    }

    // The cache only saves directory requests: one the program cannot read
    // is dropped rather than failing the operation.
    if (requestRead && request.is_object() && request.contains("cache")) {
        try {
            Vevi::Directory::loadCache(request["cache"]);
        } catch (const std::exception& e) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Ignoring unreadable directory cache: %s", e.what());
        }
    }

    if (requestRead) {
        Vevi::Transfer::setBudget(timeBudgetOf(request));
        Vevi::Transfer::setTrustDirectory(trustDirectoryOf(request));
    }
    const time_t start = time(nullptr);
    if (run && requestRead) {
        try {
            result = run(request);
        } catch (const Vevi::Exception& e) {
            result["success"] = false;
            result["final"] = e.getFinal();
            result["detail"] = e.what();
            if (e.hasErr())
                result["veviError"] = static_cast<json>(*e.getErr());
            if (!e.getRetryAfter().empty())
                result["retryAfter"] = e.getRetryAfter().toIso8601();
        } catch (const std::exception& e) {
            setError(result, e.what());
        } catch (...) {
            setError(result, "unknown exception");
        }
    }
    result["duration"] = static_cast<int64_t>(time(nullptr) - start);

    result["log"] = json::array();
    for (const auto& line : collected)
        result["log"].push_back(line);

    json cache = json::object();
    Vevi::Directory::dumpCache(cache);
    if (cache.is_null() || cache.empty())
        result.erase("cache");
    else
        result["cache"] = std::move(cache);

    // Invalid UTF-8 in a text of the authority must not cost the result.
    std::string text = result.dump(Args::getNiceOutput() ? 2 : -1, ' ', false, json::error_handler_t::replace);
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    if (Args::isDebug() && Args::getDumpLog()) {
        fputs("-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n", stdout);
        for (const auto& line : collected)
            fprintf(stdout, "  %s\n", line.c_str());
    }
    // The result is out; what is left would only free memory, close the
    // connection and unload the TLS and transfer libraries, which the end of
    // the process does as well, at a fraction of the cost of a short run.
    if (fflush(stdout) != 0 || ferror(stdout))
        exitStatus = 74; // EX_IOERR: the panel did not get the result
    _exit(exitStatus);
}
