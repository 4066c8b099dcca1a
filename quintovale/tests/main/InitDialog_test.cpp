// The terminal init dialog against a control-protocol peer written in
// Python from the wire format (16-byte little-endian header, command, data),
// so that both directions are checked by an independent implementation.

#include "main/ConfigItems.h"
#include "main/Init.h"

#include "TestSupport.h"

#include "libtessel/Util/Configuration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;

// Arguments are the socket path, the script as JSON and the log path. For each script entry
// (command, data, version, piece size) the peer first reads one packet and logs it as "command
// data", then answers with the same task bytes. A null command closes the connection after the
// request without an answer. The version sits above the low three bits of the first byte: version
// 1 gives 1 | 4 | 8 = 13, version 2 gives 21.
const char* kPeer = R"(
import select,socket,struct,sys,json,time
path, script, log = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(1)
print('ready', flush=True)
c, _ = s.accept()
out = open(log, 'w')
def readn(n):
    b = b''
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x: sys.exit(0)
        b += x
    return b
for cmd, data, ver, chunk in json.loads(script):
    if cmd == '__reset__':
        # Close with the client's next packet unread: its read fails with a
        # reset instead of seeing an end of file.
        select.select([c], [], [])
        break
    h = readn(16)
    cl, dl, task = struct.unpack('<H', h[2:4])[0], struct.unpack('<I', h[4:8])[0], h[8:12]
    out.write(readn(cl).decode() + ' ' + readn(dl).decode() + '\n'); out.flush()
    if cmd is None: break
    body = json.dumps(data).encode()
    pkt = bytes([1 | 4 | (ver << 3), 0]) + struct.pack('<HI', len(cmd), len(body)) + task + bytes([2, 0, 0, 0])
    pkt += cmd.encode() + body
    for i in range(0, len(pkt), chunk):
        c.sendall(pkt[i:i + chunk]); time.sleep(0.001)
c.close()
)";

class InitDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string conf = tmp / "quintovale.conf";
        // The dialog finds its peer through this setting, so it must name the same path that
        // startPeer() passes to the peer.
        std::ofstream(conf) << "qvcp_local = socket:" << sock << "\n";
        ASSERT_TRUE(Configuration::load(conf, ConfigItems::mainProgram(), false));
    }

    // Returns once the peer is listening, so that a dialog started next cannot connect too early.
    void startPeer(const json& script)
    {
        int out[2];
        // Both ends close by themselves when python3 is executed. Only the copy made by dup2 stays
        // open, since dup2 does not carry the close-on-exec flag over.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        peer = fork();
        ASSERT_GE(peer, 0);
        if (peer == 0) {
            dup2(out[1], 1);
            std::string s = script.dump();
            execlp("python3", "python3", "-c", kPeer, sock.c_str(), s.c_str(), log.c_str(), nullptr);
            _exit(127);
        }
        // With this end closed, a peer that dies before saying "ready" gives an end of file and a
        // failed assertion instead of an endless wait.
        close(out[1]);
        // The peer listens once it has said so.
        std::string said;
        char c;
        while (said.find('\n') == std::string::npos) {
            ssize_t r = read(out[0], &c, 1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            said += c;
        }
        close(out[0]);
        ASSERT_EQ(said, "ready\n");
    }

    // The dialog with typed as what the administrator types.
    int dialog(const std::string& typed)
    {
        // Init reads std::cin, so its buffer is exchanged for the typed text and put back before
        // that text goes out of scope.
        std::istringstream in(typed);
        auto* old = std::cin.rdbuf(in.rdbuf());
        int st = Init::cliInitDialog();
        std::cin.rdbuf(old);
        // Once the peer has ended, its log is complete and received() may be read. With no peer
        // running the pid is -1, and waitpid would take that as any child.
        if (peer > 0)
            waitpid(peer, nullptr, 0);
        peer = -1;
        return st;
    }

    std::string received() const { return testsupport::readFile(log); }

    // Must stay ahead of sock and log, whose initial values are built from it; members are
    // initialized in the order of declaration.
    testsupport::TempDir tmp{"qvinit"};
    std::string sock = tmp / "agent.sock";
    std::string log = tmp / "peer.log";
    pid_t peer = -1;
};

// One script entry for kPeer: command, data, version 1, and pieces of up to 4096 bytes, so a short
// answer goes out in one send.
const json kAuthOk = {"auth_ok", json::object(), 1, 4096};
// Builds the script entry for an answer to an executed command; a chunk below the packet's size
// splits it over several sends.
json status(bool ok, const std::string& detail = "", int chunk = 4096)
{
    // The doubled braces make this a JSON object with one member; a single pair would become an
    // array of two elements.
    json d = {{"success", ok}};
    // An empty detail leaves the member out altogether.
    if (!detail.empty())
        d["detail"] = detail;
    return {"cli.execute.status", d, 1, chunk};
}

// Two status answers are scripted because the dialog sends two commands: the check, then the
// confirmation. The blanks inside and around the typed code must be gone, so "12 34" arrives as
// "1234".
TEST_F(InitDialogTest, ConfirmsWithTheCodeWithoutBlanks)
{
    startPeer({kAuthOk, status(true), status(true)});
    EXPECT_EQ(dialog("  12 34 \t\r\n"), 0);
    std::string got = received();
    EXPECT_NE(got.find(R"(auth {"service":"cli"})"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("input":["onboarding","check"])"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("input":["onboarding","confirm","1234"])"), std::string::npos) << got;
}

TEST_F(InitDialogTest, AnswersThatEndTheDialog)
{
    struct Case {
        const char* what;
        json script;
        int status;
    } cases[] = {
        {"wrong code first", {kAuthOk, status(true), status(false, "Invalid code")}, 64},
        {"authentication refused", {{"auth_failed", json::object(), 1, 4096}}, 77},
        {"peer closes after auth", {kAuthOk, {nullptr, nullptr, 1, 1}}, 76},
        {"not in onboarding", {kAuthOk, status(false, "Onboarding not active")}, 64},
        {"answer of another kind", {kAuthOk, {"something.else", {{"success", true}}, 1, 4096}}, 76},
        {"wrong code", {kAuthOk, status(true), status(false, "Invalid code")}, 64},
        // Larger than the receive buffer and sent in pieces of 7 bytes.
        {"long answer in pieces", {kAuthOk, status(false, std::string(6000, 'x'), 7)}, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous peer leaves its socket file behind, and binding to an existing path fails.
        unlink(sock.c_str());
        startPeer(c.script);
        EXPECT_EQ(dialog("1\n"), c.status);
    }
}

// The version is taken from the packet header, so even a positive "auth_ok" must be refused when
// it says 2.
TEST_F(InitDialogTest, OtherProtocolVersionIsRefused)
{
    startPeer({{"auth_ok", json::object(), 2, 4096}});
    try {
        dialog("");
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unsupported Qvcp version: 2");
    }
    if (peer > 0)
        waitpid(peer, nullptr, 0);
}

// A read that fails is an error of the dialog, not the end of the
// conversation.
TEST_F(InitDialogTest, AReadErrorIsAnError)
{
    // The authentication is still answered, so the failure hits the wait for the answer to the
    // dialog's next packet.
    startPeer({kAuthOk, {"__reset__", nullptr, 1, 1}});
    std::istringstream in("1\n");
    // Exchanged by hand here, as the expected exception leaves cliInitDialog() early; the buffer
    // is restored after the catch.
    auto* old = std::cin.rdbuf(in.rdbuf());
    try {
        int st = Init::cliInitDialog();
        ADD_FAILURE() << "ended with " << st;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), strerror(ECONNRESET));
    }
    std::cin.rdbuf(old);
    if (peer > 0)
        waitpid(peer, nullptr, 0);
    peer = -1;
}

// No peer is started, so nothing listens at the configured path, and this is a returned status
// rather than an exception.
TEST_F(InitDialogTest, NoServiceRunning)
{
    EXPECT_EQ(dialog(""), 74);
}

// The command as the administrator runs it, on a terminal: a failure inside
// the dialog (here the peer's protocol version, like any error while
// talking to the service) ends the program with 74 and its reason.
TEST_F(InitDialogTest, ProgramEndsWith74WhenTheDialogFails)
{
    std::string conf = tmp / "quintovale.conf";
    // Authentication succeeds with version 1 and only the next answer carries version 2, so the
    // error arises in the middle of the dialog.
    startPeer({kAuthOk, {"cli.execute.status", {{"success", true}}, 2, 4096}});
    // pty.fork gives the program a terminal for all its standard streams. When the program ends,
    // reading the terminal may raise OSError, which counts as the end of output. The script prints
    // the exit status itself, because its own status is not the program's.
    const char* script = R"PY(
import os, pty, sys
binary, conf = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execv(binary, [binary, '-c', conf, '--init'])
out = b''
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors='replace'))
print('status', os.waitstatus_to_exitcode(status))
)PY";
    auto r = testsupport::run({"python3", "-c", script, QUINTOVALE_BIN, conf});
    if (peer > 0)
        waitpid(peer, nullptr, 0);
    peer = -1;
    EXPECT_NE(r.out.find("Unsupported Qvcp version: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 74\n"), std::string::npos) << r.out;
}

} // namespace
