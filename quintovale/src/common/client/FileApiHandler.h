#pragma once
// The agent's commands for the file manager. Downloads ("QV.files.download",
// and "QV.files.stream" from an offset, following the file) and uploads
// ("QV.files.upload") open the file as the web space's user, confined to the
// base path the panel sends, and hand it to a FileTransferClient; the other
// commands are not part of this build yet and are answered with success
// false and "not part of this build".

#include <nlohmann/json_fwd.hpp>

#include <string>

class QvcpRequest;
class QvcpRouter;

class FileApiHandler {
public:
    static void addRoutes(QvcpRouter& router);

    // Payload "username", "basePath", "path", "random" (and "offset").
    static void download(QvcpRequest& request, const nlohmann::json& data);
    // Payload "username", "basePath", "path", "tmpPath", "size", "random".
    static void upload(QvcpRequest& request, const nlohmann::json& data);

    // basePath joined with path; throws std::runtime_error for a base that
    // is not absolute or a path with a ".." step or a NUL byte.
    static std::string resolve(const std::string& basePath, const std::string& path);
};
