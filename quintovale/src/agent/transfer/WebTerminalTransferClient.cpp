#include "agent/transfer/WebTerminalTransferClient.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace {

// Keystrokes held for a terminal that does not take them; past this the
// panel's stream is not read until the terminal catches up.
constexpr size_t kInputHigh = 1 << 20;

} // namespace

std::string WebTerminalTransferClient::qvtermPath()
{
    return FileUtil::absName((*cfg)["libexec_path"], (*cfg)["base_path"]) + "/qvterm";
}

WebTerminalTransferClient::WebTerminalTransferClient(const std::string& command, unsigned taskId, unsigned random,
    bool readOnly, const std::string& user, const std::string& group, const std::string& remoteHost,
    std::string cmd, std::string arg)
    : TransferClient(DirectionTerminal, command, taskId, random), terminalCommand(std::move(cmd)),
      argument(std::move(arg))
{
    if (!_loop)
        throw std::runtime_error("Failed to connect to Server");
    terminal = std::make_unique<PseudoTerminal>(*_loop, readOnly, user, group, remoteHost);
    terminal->setReadCallback([this](PseudoTerminal& t) { termReadCb(t); });
    terminal->setWriteCallback([this](PseudoTerminal& t) { termWriteCb(t); });
    terminal->setTermCallback(
        [this](PseudoTerminal& t, PseudoTerminal::exitType type, int value) { termTerminationCb(t, type, value); });
}

WebTerminalTransferClient::~WebTerminalTransferClient() = default;

void WebTerminalTransferClient::onConnected()
{
    if (terminalCommand != "shell") {
        Log::log(Log::ERR, 0, nullptr, 0, "Unknown/unsupported command: " + terminalCommand.substr(0, 64));
        shutdownSocket();
        finish(this);
        return;
    }
    const std::string path = qvtermPath();
    terminal->execl(path.c_str(), path.c_str());
    sendHandshake(nullptr);
    sockWantRead(true);
    terminal->wantRead(true);
}

void WebTerminalTransferClient::maxRetriesReachedCb(SocketClient&)
{
    Log::log(Log::ERR, 0, nullptr, 0, "Unable to connect to Quintovale server");
    setState(StateFailed);
    finish(this);
}

size_t WebTerminalTransferClient::ioRead(const unsigned char* data, size_t length, bool)
{
    // A view-only terminal takes the panel's bytes and drops them here, not
    // after buffering them for a terminal that would drop them anyway.
    if (terminal->isReadOnly())
        return length;
    inputBuffer.insert(inputBuffer.end(), data, data + length);
    if (terminal->isRunning())
        terminal->wantWrite(true);
    if (inputBuffer.size() >= kInputHigh)
        sockWantRead(false);
    return length;
}

void WebTerminalTransferClient::parentWantRead(bool on)
{
    if (terminal->isRunning())
        terminal->wantRead(on);
}

void WebTerminalTransferClient::resize(unsigned short cols, unsigned short rows)
{
    if (terminal->isRunning())
        terminal->resize(cols, rows);
}

void WebTerminalTransferClient::termReadCb(PseudoTerminal& t)
{
    if (!outputBuffer)
        outputBuffer = std::make_unique<std::vector<unsigned char>>(4096);
    long n;
    do
        n = t.read(reinterpret_cast<char*>(outputBuffer->data()), outputBuffer->size());
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // EIO: every program on the terminal has closed it (the shell ended);
    // that is the end of the output, not a failure.
    if (n == 0 || (n < 0 && errno == EIO)) {
        outputBuffer.reset();
        t.wantRead(false);
        // The shell's exit follows at once: it ends the client, with its
        // exit code in the log.
        if (!t.isRunning())
            endAfterOutput(StateDone);
        return;
    }
    if (n < 0) {
        Log::log(Log::ERR, 0, nullptr, 0,
            std::string("Failed to read from terminal (closing transfer connection): ") + std::strerror(errno));
        outputBuffer.reset();
        t.wantRead(false);
        endAfterOutput(StateFailed);
        return;
    }
    outputBuffer->resize(static_cast<size_t>(n));
    ChunkQueue queue;
    queue.add(outputBuffer.release());
    int rc = sendData(queue);
    if (rc == 2)
        t.wantRead(false); // until the socket drains (parentWantRead)
    else if (rc == 1)
        endAfterOutput(StateFailed);
}

void WebTerminalTransferClient::termWriteCb(PseudoTerminal& t)
{
    if (inputBuffer.empty()) {
        t.wantWrite(false);
        return;
    }
    long n;
    do
        n = t.write(reinterpret_cast<const char*>(inputBuffer.data()), inputBuffer.size());
    while (n < 0 && errno == EINTR);
    if (n == 0) {
        Log::log(Log::INFO, 0, nullptr, 0, "Terminal got closed.");
        endAfterOutput(StateDone);
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        Log::log(Log::ERR, 0, nullptr, 0,
            std::string("Error while writing to the terminal (closing transfer connection): ") + std::strerror(errno));
        endAfterOutput(StateFailed);
        return;
    }
    const bool wasFull = inputBuffer.size() >= kInputHigh;
    inputBuffer.erase(inputBuffer.begin(), inputBuffer.begin() + n);
    if (inputBuffer.empty())
        t.wantWrite(false);
    if (wasFull && inputBuffer.size() < kInputHigh)
        sockWantRead(true);
}

void WebTerminalTransferClient::termTerminationCb(PseudoTerminal&, PseudoTerminal::exitType type, int value)
{
    if (type == PseudoTerminal::ExitNormal) {
        Log::log(Log::INFO, 0, nullptr, 0, "Terminal exited with return code: " + std::to_string(value));
    } else {
        const char* name = sigabbrev_np(value);
        Log::log(Log::INFO, 0, nullptr, 0,
            std::string("Terminal exited after signaled with signal: ") + (name ? std::string("SIG") + name : "?") +
                "(" + std::to_string(value) + ")");
    }
    Log::log(Log::INFO, 0, nullptr, 0, "Closing transfer connection");
    endAfterOutput(getState() == StateFailed ? StateFailed : StateDone);
}
