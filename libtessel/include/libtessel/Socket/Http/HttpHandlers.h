#pragma once
// Ready-made route handlers that answer GET and HEAD requests from stored
// content, with ETag and Last-Modified validation: files below a directory,
// and resources of a cdb archive with its override directory and
// pre-compressed ".gz" entries. Stateless; they run on whatever thread
// handles the request.
//
// Missing and forbidden content is answered (404, 403), never thrown; only
// an archive that cannot be opened throws, to the handler runner.

#include <string>
#include <utility>
#include <vector>

class HttpRequest;

class HttpHandlers {
public:
    HttpHandlers() = delete;

    // exact: path is the file itself; otherwise a directory and the file is
    // the route variable "*" below it. Nothing outside path is served.
    static void fileHandler(HttpRequest& request, const std::string& path, bool exact);
    // The same, with headers added to the answer that carries the file.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    static void fileHandler(HttpRequest& request, const std::string& path, bool exact, const Headers& headers);
    // The archive directory + "/" + route variable "resource" + suffix, the
    // resource the route variable "*". Resource names that begin with "_"
    // are private to the archive.
    static void cdbHandler(HttpRequest& request, const std::string& directory, const std::string& suffix);

private:
    static void serveByRealpath(HttpRequest& request, const std::string& path, bool exact, const Headers& headers);
    // fd from open (-1 with openErrno), resolved the name for messages and
    // the type, resolvedLength the length of its real path for the ETag.
    static void serveOpened(HttpRequest& request, int fd, int openErrno, const std::string& resolved,
        size_t resolvedLength, const Headers& headers);
};
