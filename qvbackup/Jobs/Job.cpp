/*
 * Holds what the jobs have in common: the outcome fields, the status record built from them, and
 * the factories that turn the request's type strings into a channel and a resource. A derived
 * constructor calls the factories with a validated request; an unsupported type throws there, so
 * no such job comes into being. Making the channel also sets the key by which jobs on one
 * repository are told apart.
 */
#include "Jobs/Job.h"

#include "BoundedOutput.h"
#include "Channels/Borg.h"
#include "Channels/Restic.h"
#include "Channels/Tar.h"
#include "Resources/Files.h"
#include "Resources/MySQLDump.h"

#include <stdexcept>

namespace Jobs {

Job::Job(unsigned int id, std::string type) : jobId(id), qvcpType(std::move(type)) {}

Job::~Job() = default;

Job::operator nlohmann::json() const
{
    nlohmann::json record = nlohmann::json::object();
    // A running job gives {"running": true} without "success", since its outcome is still open.
    // "permanentError" is left out unless a value was set, so "not known" differs from false.
    if (finished)
        record["success"] = success;
    record["running"] = !finished;
    if (!statusMsg.empty())
        record["detail"] = qvbackup::boundText(statusMsg, qvbackup::kDetailBytes);
    if (permanentError)
        record["permanentError"] = *permanentError;
    return record;
}

// Sets the outcome only: it does not call JobManagement::done, and permanentError stays as it was.
void Job::fail(const std::string& message)
{
    success = false;
    finished = true;
    statusMsg = message;
}

std::unique_ptr<Channels::Channel> Job::makeChannel(const nlohmann::json& request,
    std::function<void(bool, std::optional<bool>)> done)
{
    std::string type = request["storage"]["type"].get<std::string>();
    std::string cacheBaseDir = request["cacheBaseDir"].get<std::string>();
    std::string name = "backup." + qvcpType;
    std::unique_ptr<Channels::Channel> channel;
    if (type == "tar")
        channel = std::make_unique<Channels::Tar>(jobId, name, std::move(done));
    else if (type == "borg")
        channel = std::make_unique<Channels::Borg>(cacheBaseDir, jobId, name, std::move(done));
    else if (type == "restic")
        channel = std::make_unique<Channels::Restic>(cacheBaseDir, jobId, name, std::move(done));
    else
        throw std::runtime_error("Unsupported storage.type received!");

    // Where the storage lies, as far as two jobs could collide on it.
    const nlohmann::json& storage = request["storage"];
    // Gives an empty string for a missing member or one that is not a string, so each part keeps
    // its own line in the key.
    auto text = [&storage](const char* key) {
        auto it = storage.find(key);
        return it != storage.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto port = storage.find("port");
    // For example "borg", "ssh/sftp", "h", 2222 and "/b" give "borg\nssh/sftp\nh\n2222\n/b". Jobs
    // whose five parts are equal get the same key.
    _repositoryKey = type + "\n" + text("protocol") + "\n" + text("host") + "\n" +
                     (port != storage.end() && port->is_number() ? port->dump() : std::string()) + "\n" +
                     text("path");
    return channel;
}

std::unique_ptr<Resources::Resource> Job::makeResource(const nlohmann::json& request)
{
    std::string type = request["target"]["type"].get<std::string>();
    // Every job type but "restore" gets the BACKUP direction.
    auto direction = qvcpType == "restore" ? Resources::Resource::RESTORE : Resources::Resource::BACKUP;
    std::string name = "backup." + qvcpType;
    if (type == "files")
        return std::make_unique<Resources::Files>(request["target"], jobId, name, direction);
    if (type == "mysql")
        return std::make_unique<Resources::MySQLDump>(request["target"], jobId, name, direction);
    throw std::runtime_error("Unsupported target.type received!");
}

} // namespace Jobs
