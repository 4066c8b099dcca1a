/*
 * Keeps the table of a web session's uploads by task id, in the session's storage, where the
 * session's requests find the same one. A record starts as requested and moves on through
 * prepared() and update() until its bytes reach the size; abortUpload() removes it at any stage,
 * cleanup() only when finished. These methods lock a mutex that is not recursive, so a caller that
 * holds lock() must not call them.
 */
#include "server/Agents/HttpUploadStorage.h"

#include "server/Session/AuthSession.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace {

constexpr int64_t kFinishedKeep = 60;

int64_t nowSeconds()
{
    return static_cast<int64_t>(time(nullptr));
}

const AuthSession* sessionOf(const HttpRequest& request)
{
    // Gives null both for a request without a session and for a session of another type.
    return dynamic_cast<const AuthSession*>(request.getSession());
}

} // namespace

std::shared_ptr<HttpUploadStorage> HttpUploadStorage::of(const HttpRequest& request)
{
    const AuthSession* session = sessionOf(request);
    if (!session)
        return nullptr;
    // Asked for every chunk of an upload: no exception for the usual
    // absence (an API key's request has no upload table).
    return std::dynamic_pointer_cast<HttpUploadStorage>(session->findStorage(UUID(), storageName));
}

std::shared_ptr<HttpUploadStorage> HttpUploadStorage::ensure(const HttpRequest& request)
{
    const AuthSession* session = sessionOf(request);
    if (!session)
        return nullptr;
    // If another request adds the table between the lookup and addStorage(), the exception leads
    // to another round, whose lookup can then find it.
    for (;;) {
        if (auto existing = of(request))
            return existing;
        try {
            return session->addStorage<HttpUploadStorage>(UUID(), storageName);
        } catch (const std::runtime_error&) {
            // Another request of the session made it meanwhile.
        }
    }
}

void HttpUploadStorage::addUpload(uint32_t taskId, std::string name, uint64_t size, const std::string& key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    Upload u;
    u.name = std::move(name);
    u.size = size;
    u.startTs = nowSeconds();
    u.key = key;
    _uploads.emplace(taskId, std::move(u));
}

void HttpUploadStorage::prepared(uint32_t taskId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _uploads.find(taskId);
    if (it != _uploads.end())
        it->second.status = Prepared;
}

void HttpUploadStorage::update(uint32_t taskId, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _uploads.find(taskId);
    // The record may have been aborted meanwhile; late bytes are then ignored.
    if (it == _uploads.end())
        return;
    Upload& u = it->second;
    u.copiedBytes += bytes;
    if (u.status == Prepared)
        u.status = Uploading;
    // With size 100, updates of 60 and 40 leave the record uploading at 60 and finish it at 100.
    if (u.copiedBytes == u.size) {
        u.status = Finished;
        u.expiry = nowSeconds() + kFinishedKeep;
    }
}

void HttpUploadStorage::abortUpload(uint32_t taskId)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _uploads.erase(taskId);
}

bool HttpUploadStorage::uploadExists(const std::string& name)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [id, u] : _uploads)
        if (u.name == name && u.status != Finished)
            return true;
    return false;
}

void HttpUploadStorage::cleanup(bool all)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const int64_t now = nowSeconds();
    for (auto it = _uploads.begin(); it != _uploads.end();) {
        // The comparison is strict: a record finished at 1000 expires at 1060 and goes from 1061
        // on.
        if (it->second.status == Finished && (all || it->second.expiry < now))
            it = _uploads.erase(it);
        else
            ++it;
    }
}

nlohmann::json HttpUploadStorage::toJson(const Upload& upload)
{
    static const char* const names[] = {"requested", "prepared", "uploading", "finished"};
    // The names follow the order of Status; a value beyond the last is shown as "requested" and
    // not read past the array.
    nlohmann::json out = {{"name", upload.name}, {"size", upload.size}, {"copiedBytes", upload.copiedBytes},
        {"startTs", upload.startTs}, {"status", names[upload.status <= Finished ? upload.status : 0]}};
    if (!upload.key.empty())
        out["key"] = upload.key;
    return out;
}
