#pragma once
// The uploads of one web session, for the browser's list of running and
// finished uploads: kept in the session's request storage under "uploads"
// with the nil UUID. The upload handler adds a record, the transfer
// connection advances it, and the parked request drops it when it ends.
//
// Threads: shared by workers (handlers, status list) and the loop thread
// (the relay); every operation takes the mutex, and a caller that reads the
// map directly holds it through lock()/unlock().

#include "libtessel/Socket/Request.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class HttpRequest;

class HttpUploadStorage : public RSStorage {
public:
    static constexpr const char* storageName = "uploads";

    enum Status : uint8_t {
        Requested = 0,
        Prepared = 1,
        Uploading = 2,
        Finished = 3,
    };

    struct Upload {
        std::string name;
        uint64_t size = 0;
        uint64_t copiedBytes = 0;
        // Unix time after which a finished record may go; 0 until finished.
        int64_t expiry = 0;
        int64_t startTs = 0;
        Status status = Requested;
        std::string key;
    };

    // The registry of the request's web session, or null when the request
    // has no authenticated session or the session keeps none.
    static std::shared_ptr<HttpUploadStorage> of(const HttpRequest& request);
    // The registry of the request's session, created when missing; null for
    // a request without an authenticated session.
    static std::shared_ptr<HttpUploadStorage> ensure(const HttpRequest& request);

    // A record with this id already there stays as it is.
    void addUpload(uint32_t taskId, std::string name, uint64_t size, const std::string& key);
    void prepared(uint32_t taskId);
    // Counts relayed bytes; reaching the size finishes the record, which may
    // then be dropped 60 seconds later.
    void update(uint32_t taskId, uint64_t bytes);
    void abortUpload(uint32_t taskId);
    // An unfinished upload to this path is running.
    bool uploadExists(const std::string& name);
    // all: every finished record; else those past their expiry.
    void cleanup(bool all);

    void lock() { _mutex.lock(); }
    void unlock() { _mutex.unlock(); }
    // Under lock().
    const std::map<uint32_t, Upload>& getUploads() const { return _uploads; }

    // Members "copiedBytes", "key" (only when set), "name", "size",
    // "startTs", "status" ("requested", "prepared", "uploading",
    // "finished").
    static nlohmann::json toJson(const Upload& upload);

private:
    std::mutex _mutex;
    std::map<uint32_t, Upload> _uploads;
};
