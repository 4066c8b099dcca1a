#include "agent/transfer/WebspaceExecTransferClient.h"

#include "agent/transfer/WebTerminalTransferClient.h"
#include "common/qvbackup/Process.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

WebspaceExecTransferClient* WebspaceExecTransferClient::exec(const std::string& command, unsigned taskId,
    unsigned random, std::string program, std::vector<std::string> arguments, std::string cwd, std::string user,
    std::string rhost, std::string ruser)
{
    return TransferClient::create<WebspaceExecTransferClient>(command, taskId, random, std::move(program),
        std::move(arguments), std::move(cwd), std::move(user), std::move(rhost), std::move(ruser));
}

WebspaceExecTransferClient::WebspaceExecTransferClient(const std::string& command, unsigned taskId, unsigned random,
    std::string p, std::vector<std::string> a, std::string c, std::string u, std::string rh, std::string ru)
    : TransferClient(DirectionDownload, command, taskId, random), program(std::move(p)), arguments(std::move(a)),
      cwd(std::move(c)), user(std::move(u)), rhost(std::move(rh)), ruser(std::move(ru))
{
}

WebspaceExecTransferClient::~WebspaceExecTransferClient() = default;

std::vector<std::string> WebspaceExecTransferClient::qvtermArguments() const
{
    std::vector<std::string> args = {"--", program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return args;
}

std::vector<std::string> WebspaceExecTransferClient::qvtermEnvironment() const
{
    return {"QV_USER=" + user, "QV_RHOST=" + rhost, "QV_RUSER=" + ruser, "QV_PAM=qvexec", "QV_CWD=" + cwd};
}

void WebspaceExecTransferClient::onConnected()
{
    process = std::make_unique<qvbackup::Process>(*_loop);
    qvbackup::Process* p = process.get();
    p->setStdErrCb([this](qvbackup::Process* proc) { copyDataToSocket(proc, StdErr); });
    p->setStdOutCb([this](qvbackup::Process* proc) { copyDataToSocket(proc, StdOut); });
    p->setProcessTimeoutCb([this] {
        Log::logf(Log::ERR, 0, nullptr, 0, "webspace exec process timed out: %s (%s)", user.c_str(),
            program.substr(0, 256).c_str());
        endAfterOutput(StateFailed);
    });
    p->setProcessExitCb([this](int code, int signal) { processExited(code, signal); });

    const std::string path = WebTerminalTransferClient::qvtermPath();
    const std::string title = path.substr(0, path.rfind('/')) + "/qvexec";
    Log::logf(Log::INFO, 0, nullptr, 0, "Starting user webspace exec: %s (%s)", user.c_str(),
        program.substr(0, 256).c_str());
    p->exec(path, qvtermArguments(), kTimeoutSeconds, qvtermEnvironment(), title, {}, std::nullopt, std::nullopt);
    sendHandshake(nlohmann::json{{"content-type", "text/plain"}});
    // Nothing is written to the program: its input closes at once.
    p->startWatchers();
}

void WebspaceExecTransferClient::maxRetriesReachedCb(SocketClient&)
{
    Log::log(Log::ERR, 0, nullptr, 0, "Could not connect to Quintovale server");
    endAfterOutput(StateFailed);
}

size_t WebspaceExecTransferClient::ioRead(const unsigned char*, size_t length, bool)
{
    return length;
}

void WebspaceExecTransferClient::parentWantRead(bool)
{
    if (!process || !paused)
        return;
    paused = false;
    process->wantReadStdErr(true);
    process->wantReadStdOut(true);
}

void WebspaceExecTransferClient::copyDataToSocket(qvbackup::Process* p, ioType type)
{
    auto buffer = std::make_unique<std::vector<unsigned char>>(4096);
    ssize_t n = type == StdOut ? p->readStdOut(buffer->data(), buffer->size())
                               : p->readStdErr(buffer->data(), buffer->size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while reading from stdout of process: %s", std::strerror(errno));
        endAfterOutput(StateFailed);
        return;
    }
    if (n == 0)
        return;
    buffer->resize(static_cast<size_t>(n));
    ChunkQueue queue;
    queue.add(buffer.release());
    int rc = sendData(queue);
    if (rc == 1) {
        endAfterOutput(StateFailed);
        return;
    }
    setState(StateTransferring);
    if (rc == 2) {
        // Both pipes wait: the program blocks on them until the panel has
        // taken what is queued.
        paused = true;
        p->wantReadStdOut(false);
        p->wantReadStdErr(false);
    }
}

void WebspaceExecTransferClient::processExited(int code, int signal)
{
    const std::string prog = program.substr(0, 256);
    if (code == -1 && signal) {
        const char* name = sigabbrev_np(signal);
        Log::logf(Log::ERR, 0, nullptr, 0, "webspace exec process got signaled %d (%s): %s (%s)", signal,
            name ? (std::string("SIG") + name).c_str() : "?", user.c_str(), prog.c_str());
        endAfterOutput(StateFailed);
    } else if (code != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "webspace exec process exited with status code %d: %s (%s)", code,
            user.c_str(), prog.c_str());
        endAfterOutput(StateFailed);
    } else {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "webspace exec process finished successfully: %s (%s)", user.c_str(),
            prog.c_str());
        endAfterOutput(StateDone);
    }
}
