#pragma once
// One automated certificate order or renewal in progress (a TLSJOBS row)
// and the driver that advances the due jobs one step per pass.
//
// Threads: passes run on job-queue workers, one at a time under the panel
// process's pass lock; module answers change a job on the loop thread
// with their own connection. A job whose module run is under way is marked
// in memory (runUnderway) so that no later pass starts a second run for it
// before the answer is in.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class TlsCert;
class TlsProduct;

class TlsJob : public DbObject<TlsJob>, public std::enable_shared_from_this<TlsJob> {
public:
    enum JobStates : int32_t {
        STATE_ERROR = -1,
        STATE_NOT_STARTED = 0,
        STATE_PREPARE_VALIDATION = 1,
        STATE_WAIT_VALIDATION = 2,
        STATE_WAIT_EXTERNAL = 3,
        STATE_WAIT_ISSUANCE = 4,
        STATE_DONE = 5,
    };

    explicit TlsJob(const TlsCert& cert);
    explicit TlsJob(DB::Row* row);
    ~TlsJob() override = default;

    operator nlohmann::json() const override;

    void setState(JobStates s);
    void setRetry(Date d);
    void setExpire(const Date& d);
    void setData(nlohmann::json d);
    void setError(bool fatal, std::string message);
    void setAri(bool ari);

    // ObjectExistsException "tlsjob already exists" for a second job of the
    // certificate. The check and the insert of a new job run in one
    // transaction (the caller's where it holds one) that first locks the
    // certificate's row (lockCertificate), so that two creators, in this
    // process or another, cannot both insert.
    void save(DB::Connection& conn);

    uint64_t getId() const { return _id; }
    uint64_t getCertId() const { return _certId; }
    JobStates getState() const { return _state; }
    const nlohmann::json& getData() const { return _data; }
    const std::string& getMessage() const { return _message; }
    const Date& getRequested() const { return _requested; }
    const Date& getRetry() const { return _retry; }
    const Date& getExpire() const { return _expire; }
    bool isAri() const { return _ari; }
    bool hasChanges() const { return !modified.empty(); }

    static std::list<TlsJob> getList(DB::Connection& conn, UserInfo& user, const std::string& name);
    static std::list<TlsJob> getList(DB::Connection& conn, const TlsCert& cert);
    static bool hasPendingJobs(DB::Connection& conn, const UserInfo& user, const TlsProduct& product,
                               const std::string& name);
    static bool identicalJobRunning(DB::Connection& conn, const TlsCert& cert);
    static void resetJobs(DB::Connection& conn);

    // One pass of the driver.
    static void checkPendingOperations(DB::Connection& conn);
    // Inside a write transaction: the certificate's row locked until it
    // ends (false when there is none), and whether it has a job, read with
    // its lock, so that what another transaction committed is seen.
    static bool lockCertificate(DB::Connection& conn, uint64_t certId);
    static bool exists(DB::Connection& conn, uint64_t certId);
    // The job's next step; false when it was put off or skipped. The job
    // must be owned by a shared pointer.
    bool process(DB::Connection& conn);
    bool checkAuthz(DB::Connection& conn);
    void updateCache(DB::Connection& conn, const nlohmann::json& cache);

    // Asks the panel process for a pass of the driver (a bus message, so
    // nothing happens where nobody subscribes to it). Any thread.
    static void wakeDriver();

    // The in-memory mark of a module run under way; set by the run's
    // constructor, cleared by its destructor.
    static bool runUnderway(uint64_t jobId);
    static void markRun(uint64_t jobId, bool underway);

    static const char* stateText(int32_t state);

private:
    static std::vector<FormRules> noRules;

    uint64_t _id = 0;
    nlohmann::json _data;
    std::string _message;
    Date _requested{static_cast<time_t*>(nullptr)};
    Date _retry{static_cast<time_t*>(nullptr)};
    Date _expire{static_cast<time_t*>(nullptr)};
    JobStates _state = STATE_NOT_STARTED;
    uint64_t _certId = 0;
    bool _ari = false;
};

} // namespace Objects
