#pragma once
// One kind of certificate that a TLS account offers (SSLPRODUCTS), and the
// runs of the certificate module that order, validate and fetch a job's
// certificate for it.
//
// Threads: a product lives for one operation on one thread. The module runs
// start on a job-queue worker and end on the loop thread, where their exit
// handler reads the module's answer and moves the job on.

#include "common/Process.h"

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class TlsCert;
class TlsJob;

class TlsProduct : public DbObject<TlsProduct> {
public:
    TlsProduct(const nlohmann::json& product, unsigned long tlsAccountId, const std::string& language);
    TlsProduct(DB::Row* row, const std::string& language);
    TlsProduct(DB::Connection& db, unsigned long productId, const std::string& language);
    TlsProduct(DB::Connection& db, const std::string& code, unsigned long tlsAccountId, const UserInfo& user,
               const std::string& language);
    TlsProduct(DB::Connection& db, const std::string& code, const UserInfo& user, const std::string& language);
    TlsProduct(const TlsProduct& other);
    ~TlsProduct() override = default;

    void load(DB::Row* row);
    void save(DB::Connection& db);

    static std::list<TlsProduct> getList(DB::Connection& db, const UserInfo& user, bool freeDvOnly);
    static std::list<TlsProduct> getList(DB::Connection& db, unsigned long tlsAccountId, const std::string& language);

    bool free(bool v);
    bool id(const std::string& v) { return set("id", {}, _code, v); }
    bool keyDefault(const std::string& v) { return set("keyDefault", {}, keyDefault_, v); }
    bool name(const std::string& v) { return set("name", {}, name_, v); }
    const std::string& getName() const { return name_; }
    bool san(int64_t v) { return set("san", {}, san_, v); }
    bool sanWww(bool v);
    bool type(const std::string& v) { return set("type", {}, type_, v); }
    bool validation(const std::string& v) { return set("validation", {}, validation_, v); }
    bool wildcard(bool v);

    // The three module runs; each returns once the child is started.
    void order(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job);
    void validate(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job);
    void fetch(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job);

    class CertwrightProcess : public Process {
    public:
        enum Command : int { REQUEST = 0, VALIDATE = 1, FETCH = 2 };
        CertwrightProcess(EventLoop& loop, bool blocking, std::string group, std::shared_ptr<TlsJob> job,
                          Command command);
        ~CertwrightProcess() override;

        static const char* commandWord(Command c);

    protected:
        // A module that writes more than any answer can hold is killed: the
        // panel never holds more than about kMaxAnswer of its output.
        void stdoutHandler(int revents) override;
        void stderrHandler(int revents) override;
        void exitHandler(int pid, int status) override;

    private:
        void handleAnswer(const std::string& out);
        // A run that ended without an answer: the job keeps its state and
        // tells why, and waits kFailedRunBackoffSeconds.
        void backOff(const std::string& why);
        void cutOff(size_t collected);
        bool _cut = false;
        std::shared_ptr<TlsJob> _job;
        Command _command;
    };

    // The answer as it may be logged: secrets replaced, cut to maxLen bytes.
    static std::string loggable(const std::string& output, size_t maxLen);
    // The module's answer as JSON: at most kMaxAnswer bytes and kMaxDepth
    // levels, else std::runtime_error.
    static nlohmann::json parseAnswer(const std::string& output);
    static constexpr size_t kMaxAnswer = 1 << 20;
    static constexpr int kMaxDepth = 32;
    // A job's module run is ended after this long; the module is told to
    // end itself before (Certwright::budgeted).
    static constexpr double kRunLimitSeconds = 30;
    // How long a job waits after a run that gave no answer (killed at its
    // limit or for its output, crashed): an authority too slow for one run
    // is not asked again at the next pass of the driver.
    static constexpr unsigned kFailedRunBackoffSeconds = 300;

    uint64_t productId = 0;
    bool free_ = false;
    bool preferEc = false;
    std::string _code;
    std::string keyDefault_;
    std::string name_;
    std::string type_ = "tls";
    int64_t san_ = 0;
    bool sanWww_ = false;
    uint64_t tlsAccountId = 0;
    std::string validation_ = "DV";
    bool wildcard_ = false;

private:
    void declare();
    void run(DB::Connection& conn, const TlsCert& cert, const std::shared_ptr<TlsJob>& job,
             CertwrightProcess::Command command);
    std::vector<FormRules> _rules;
};

} // namespace Objects
