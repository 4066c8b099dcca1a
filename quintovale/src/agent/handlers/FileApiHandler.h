#pragma once
// The agent's file manager: the panel's commands on the files of one web
// space. Every request names the web space's system user ("username") and
// its directory ("basePath"); every path is taken below the base path and
// confined to it (FileApiPaths.h), and every file operation runs as the
// web space's user, switched on the worker thread for one step at a time
// (UidSwitchGuard), never as root and never across a transfer. The one
// reading as root: the log view's list and stream of the logs the web
// server keeps for the web space in a directory of root's (ServerLogs.h),
// read-only, by descriptor, never through a link.
//
// - FileApiList.cpp: "QV.files.get" (listing, one entry), "QV.logfiles.list";
// - FileApiChanges.cpp: "QV.files.perm.change", "QV.files.mkdir",
//   "QV.files.rm", "QV.files.mv", "QV.files.cp";
// - FileApiTransfers.cpp: "QV.files.download", "QV.files.stream",
//   "QV.files.upload", which hand an open file to a FileTransferClient.
//
// All run on the agent's job-queue workers. A refusal is answered with
// "<command>.status" {"success": false, "detail", "httpStatus", "random"
// (transfers)}; an exception that leaves a handler (an unknown user, a
// missing or mistyped field) gets the router's error answer.

#include "libtessel/Socket/Http/Http.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <sys/stat.h>

class QvcpRequest;
class QvcpRouter;

class FileApiHandler {
public:
    static void addRoutes(QvcpRouter& router);

    static void get(QvcpRequest& request, const nlohmann::json& data);
    static void listLogfiles(QvcpRequest& request, const nlohmann::json& data);

    static void changePermissions(QvcpRequest& request, const nlohmann::json& data);
    static void mkdir(QvcpRequest& request, const nlohmann::json& data);
    static void rm(QvcpRequest& request, const nlohmann::json& data);
    static void mv(QvcpRequest& request, const nlohmann::json& data);
    static void cp(QvcpRequest& request, const nlohmann::json& data);

    static void download(QvcpRequest& request, const nlohmann::json& data);
    static void stream(QvcpRequest& request, const nlohmann::json& data);
    static void upload(QvcpRequest& request, const nlohmann::json& data);

    // Owner names already looked up: one listing asks for the same few
    // owners thousands of times, and each lookup reads the account files.
    struct OwnerNames {
        std::unordered_map<uid_t, std::string> users;
        std::unordered_map<gid_t, std::string> groups;
    };

    // The listing's record of one entry ("name", "type", "mtime", "user",
    // "group", "size", "mode"). An owner without a name is shown by its
    // number.
    static nlohmann::json getFileStats(const std::string& name, const struct stat& st, OwnerNames* names = nullptr);

    // A listing holds at most this many entries, and reads at most
    // kMaxScanned names of a directory to find them; a longer one is
    // answered with what was found and "truncated": true. 10,000 records
    // make an answer of about 1.5 MB and a few milliseconds of work.
    static constexpr size_t kMaxEntries = 10000;
    static constexpr size_t kMaxScanned = 1000000;
};

// The file manager's error answer: "<command>.status" with the request's
// task id and {"success": false, "detail": text, "httpStatus": status},
// plus "random" when it is not 0.
void sendQvcpError(QvcpRequest& request, const std::string& text, Http::Status status, uint32_t random);

// "<command>.status" with the request's task id and {"success": true} plus
// the members of extra (an object or null).
void sendQvcpSuccess(QvcpRequest& request, const nlohmann::json& extra);
