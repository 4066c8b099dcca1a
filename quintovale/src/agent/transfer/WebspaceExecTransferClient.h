#pragma once
// A command run in a web space for the panel: qvterm becomes the web space's
// user, enters the working directory and runs the program; its standard
// output and error, interleaved as read, stream to the panel as plain text.
// The panel's bytes are dropped. A panel that closes the stream early (its
// caller went away) stops the command: the process is killed with the
// client.
//
// Threads: created under the transfer registry's mutex by the account
// command handler on a worker; the process and socket callbacks run on the
// loop thread.

#include "agent/transfer/TransferClient.h"

#include <memory>
#include <string>
#include <vector>

namespace qvbackup {
class Process;
}

class WebspaceExecTransferClient : public TransferClient {
public:
    static WebspaceExecTransferClient* exec(const std::string& command, unsigned taskId, unsigned random,
        std::string program, std::vector<std::string> arguments, std::string cwd, std::string user,
        std::string rhost, std::string ruser);

    WebspaceExecTransferClient(const std::string& command, unsigned taskId, unsigned random, std::string program,
        std::vector<std::string> arguments, std::string cwd, std::string user, std::string rhost, std::string ruser);
    ~WebspaceExecTransferClient() override;

    // What qvterm is given: "--", the program and its arguments, and exactly
    // QV_USER, QV_RHOST, QV_RUSER, QV_PAM and QV_CWD.
    std::vector<std::string> qvtermArguments() const;
    std::vector<std::string> qvtermEnvironment() const;

    static constexpr double kTimeoutSeconds = 1800;

protected:
    void onConnected() override;
    void maxRetriesReachedCb(SocketClient& client) override;
    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) override;
    void parentWantRead(bool on) override;

private:
    enum ioType { StdOut, StdErr };
    void copyDataToSocket(qvbackup::Process* process, ioType type);
    void processExited(int exitCode, int signal);

    std::string program;
    std::vector<std::string> arguments;
    std::string cwd;
    std::string user;
    std::string rhost;
    std::string ruser;
    std::unique_ptr<qvbackup::Process> process;
    bool paused = false;
};
