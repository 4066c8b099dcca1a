#pragma once
// The agent's commands for application installation.
// Not part of this build yet: each command is answered with success false
// and "not part of this build". What is built is the PHP interpreter that
// the installers will run under, set once at start-up.
//
// Threads: setPhpBinary runs on the agent's main thread before the workers
// take commands; phpBinary may be read from any thread.

#include <string>

class EventLoop;
class QvcpRouter;

class AppInstaller {
public:
    static void addRoutes(QvcpRouter& router);

    // The PHP command-line program of the host (QV.web.PHPCLI of the Lua
    // scripts); empty until set.
    static void setPhpBinary(const std::string& path);
    static std::string phpBinary();
};
