#pragma once
// A web terminal on the agent: qvterm for the requested user on a pseudo
// terminal, joined to the panel by a transfer connection. The panel's bytes
// are keystrokes, the terminal's output goes back unchanged.
//
// Flow control both ways: terminal reading stops while 1 MiB or more waits
// for the panel and resumes when the socket drains; the panel's input waits
// in a buffer until the terminal takes it, and socket reading stops while
// that buffer is large, so a flood of keystrokes into a stuck program does
// not grow without bound.
//
// Threads: created under the transfer registry's mutex by the terminal
// command handler on the loop thread; everything else runs there too.

#include "agent/transfer/PseudoTerminal.h"
#include "agent/transfer/TransferClient.h"

#include <memory>
#include <string>
#include <vector>

class WebTerminalTransferClient : public TransferClient {
public:
    WebTerminalTransferClient(const std::string& command, unsigned taskId, unsigned random, bool readOnly,
        const std::string& user, const std::string& group, const std::string& remoteHost,
        std::string terminalCommand, std::string argument);
    ~WebTerminalTransferClient() override;

    void resize(unsigned short cols, unsigned short rows);
    PseudoTerminal& getTerminal() { return *terminal; }

    // The terminal program: libexec_path (relative to base_path) + "/qvterm".
    static std::string qvtermPath();

protected:
    void onConnected() override;
    void maxRetriesReachedCb(SocketClient& client) override;
    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) override;
    void parentWantRead(bool on) override;

private:
    void termReadCb(PseudoTerminal& t);
    void termWriteCb(PseudoTerminal& t);
    void termTerminationCb(PseudoTerminal& t, PseudoTerminal::exitType type, int value);

    std::unique_ptr<PseudoTerminal> terminal;
    std::string terminalCommand;
    std::string argument;
    std::vector<unsigned char> inputBuffer;
    std::unique_ptr<std::vector<unsigned char>> outputBuffer;
};
