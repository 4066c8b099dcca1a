#pragma once
// The web server's logs of one web space, as the log view shows them.
//
// Apache opens its logs as root, at every start and graceful restart, by
// path. A log inside the web space would let its user swap the directory
// or the file for a link (the user owns the home, so even a directory of
// root's there can be renamed away) and have root append to /etc/shadow or
// to another tenant's file. So the logs stay in a directory of root's
// outside every web space (the web server module's sysconfig.logDir), and
// the log view shows them beside the web space's own "logs" directory:
// listed under their names there, read by root through a descriptor of that
// directory, never written, never through a link.
//
// The directory is found through the Lua scripts (QV.web.logDir), so that
// the view reads where the scripts point the web server, also under a test
// root. Worker threads only (the calling worker's Lua state).

#include "agent/handlers/support/FileApiPaths.h"

#include <string>
#include <vector>

namespace fileapi {

// The names of the regular "*.log" files (hidden names left out) that the
// web server writes for the web space's user; empty when it has none yet
// or the directory is not root's alone.
std::vector<std::string> serverLogNames(const std::string& user);

// A stream's path names one of those logs when it is "logs/<name>" (leading
// slashes aside) and the web server keeps a regular file of that name for
// the user: opened as root for reading and returned with its real path for
// the follower's reopening after a rotation. Otherwise an invalid Fd: the
// path is the web space's own.
Fd openServerLog(const std::string& user, const std::string& path, std::string& real);

} // namespace fileapi
