#include "agent/transfer/DatabaseTransferClient.h"

#include "common/MySqlOptionFile.h"
#include "common/Process.h"
#include "agent/QvcpAnswer.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

constexpr double kTimeout = 1800;
constexpr size_t kPiece = 65536;
// A gzip member ends with 8 bytes of checksum and length.
constexpr size_t kTrailer = 8;

std::mutex dirMtx;
std::string optionDir = "/var/run/quintovale/";

std::string signalName(int signo)
{
    const char* name = sigdescr_np(signo);
    return name ? name : "unknown";
}

} // namespace

// One of the two programs: its standard output (the producer's) is read by
// the client piece by piece, so that reading can pause while the stream's
// queue is full; its standard error is kept for the log.
class DatabaseTransferClient::DumpProcess : public Process {
public:
    DumpProcess(EventLoop& loop, DatabaseTransferClient& client, std::string name)
        : Process(loop), _client(client), _name(std::move(name))
    {
    }

    const std::string& name() const { return _name; }

    // One read of at most kPiece bytes: the data, or an empty vector at the
    // end of the output (null on a read error or when nothing waits).
    int readPiece(std::vector<unsigned char>& out)
    {
        out.resize(kPiece);
        ssize_t n;
        do {
            n = ::read(stdoutFd(), out.data(), kPiece);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            out.clear();
            return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
        }
        out.resize(static_cast<size_t>(n));
        if (n == 0) {
            stdoutWatcher()->stop();
            markStdoutFinished();
        }
        return 0;
    }
    // After the end of the output: the exit may have come first.
    bool checkDone() { return completionCheck(); }
    void pause(bool on)
    {
        // A finished output stays quiet: its end of file would wake the
        // loop for ever.
        if (EventWatcherIO* w = stdoutWatcher(); w && !stdoutFinished())
            on ? w->stop() : w->start();
    }

protected:
    void stdoutHandler(int revents) override
    {
        if (!(revents & EV_READ) || !stdoutWatcher() || stdoutFinished())
            return;
        _client.readStdout(*this);
    }
    void exitHandler(int pid, int status) override
    {
        Process::exitHandler(pid, status);
        _client.processEnded(*this);
    }
    void timeoutHandler(int revents) override
    {
        Log::log(Log::ERR, 0, nullptr, 0, _name == "gzip" ? "gzip timed out" : "Mysqldump timed out");
        Process::timeoutHandler(revents);
    }

private:
    DatabaseTransferClient& _client;
    std::string _name;
};

void DatabaseTransferClient::setOptionFileDir(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(dirMtx);
    optionDir = dir;
}

DatabaseTransferClient::DatabaseTransferClient(const std::string& command, uint32_t taskId, uint32_t random,
    EventLoop& loop, std::string host, std::string database, std::string user, std::string password, bool compress,
    unsigned port, std::string socket)
    : TransferClient(DirectionDownload, command, taskId, random), _loop(loop), _host(std::move(host)),
      _database(std::move(database)), _user(std::move(user)), _password(std::move(password)), _compress(compress),
      _port(port), _socket(std::move(socket))
{
    // The name is mysqldump's argument: one that begins with a hyphen would
    // be read as an option.
    if (_database.empty() || _database[0] == '-' || _database.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid database name");
}

DatabaseTransferClient::~DatabaseTransferClient()
{
    if (!_optionFile.empty())
        ::unlink(_optionFile.c_str());
    // A program still running is killed by its destructor.
    _gzip.reset();
    _mysqldump.reset();
}

DatabaseTransferClient::DumpProcess* DatabaseTransferClient::producer() const
{
    return _compress ? _gzip.get() : _mysqldump.get();
}

void DatabaseTransferClient::finish(DatabaseTransferClient* client)
{
    if (!client->outputEmpty())
        return; // the drain ends it
    TransferClient::finish(client);
}

void DatabaseTransferClient::fail(const std::string& detail)
{
    // Sent before the stream closes: the panel holds the stream's end a
    // moment for it.
    if (!detail.empty() && !_told && getState() != StateDone && getState() != StateFailed) {
        _told = true;
        client::Qvcp::sendMsg2Srv("QV.db.dump.status", getTaskId(), false, getRandom(), detail,
            Http::INTERNAL_SERVER_ERROR, nlohmann::json());
    }
    setState(StateFailed);
    finish(this);
}

void DatabaseTransferClient::maxRetriesReachedCb(SocketClient&)
{
    Log::log(Log::ERR, 0, nullptr, 0, "Could not connect to Quintovale server");
    fail();
}

size_t DatabaseTransferClient::ioRead(const unsigned char*, size_t, bool)
{
    return 0;
}

void DatabaseTransferClient::parentWantRead(bool on)
{
    if (DumpProcess* p = producer())
        p->pause(!on);
}

void DatabaseTransferClient::writeOptionFile(int fd)
{
    std::string text = "[mysqldump]\nuser=" + common::mysqlOptionValue("user", _user)
        + "\npassword=" + common::mysqlOptionValue("password", _password)
        + "\nhost=" + common::mysqlOptionValue("host", _host) + "\n";
    if (_port != 0)
        text += "port=" + std::to_string(_port) + "\n";
    if (!_socket.empty())
        text += "socket=" + common::mysqlOptionValue("socket", _socket) + "\n";
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(StringUtil::sprintf(
                "Failed to write to ini-file for dump (%s): %s", _optionFile.c_str(), strerror(errno)));
        if (n == 0)
            throw std::runtime_error(
                StringUtil::sprintf("Failed to write all data to ini-file (%s)", _optionFile.c_str()));
        off += static_cast<size_t>(n);
    }
}

void DatabaseTransferClient::onConnected()
{
    socket()->setBuffEmptyCb([this] { socketBuffEmpty(); });

    std::string path;
    {
        std::lock_guard<std::mutex> lock(dirMtx);
        path = optionDir + ".mysqldump.ini.XXXXXX";
    }
    // mkstemp makes the file new, and readable and writable by its owner
    // only.
    int fd = ::mkstemp(path.data());
    if (fd < 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to create temporary ini file for mysqldump (%s): %s", path.c_str(),
            strerror(errno));
        fail("Failed to create temp ini file");
        return;
    }
    _optionFile = path;
    try {
        writeOptionFile(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);

    const std::vector<std::string> args = {"--defaults-extra-file=" + _optionFile, _database};
    const std::vector<std::string> env = {"LC_ALL=C"};
    _mysqldump = std::make_unique<DumpProcess>(_loop, *this, "mysqldump");
    int pipeFds[2] = {-1, -1};
    if (_compress) {
        // The two programs share a direct pipe: the agent reads only gzip.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("Failed to create pipe: ") + strerror(errno));
        _mysqldump->setAlternateStdOutFd(pipeFds[1]);
    }
    _mysqldump->exec("mysqldump", args, kTimeout, env, "mysqldump API " + _database);
    if (_compress) {
        _gzip = std::make_unique<DumpProcess>(_loop, *this, "gzip");
        _gzip->setAlternateStdInFd(pipeFds[0]);
        _gzip->exec("gzip", {}, kTimeout, env, "gzip for mysqldump API " + _database);
        _gzip->startWatchers();
    }
    _mysqldump->startWatchers();
    // A whole dump ends with the closing alert and its end mark
    // (processEnded); saying so lets the panel take an end without them for
    // a dump cut off.
    nlohmann::json metadata = nlohmann::json::object();
    announceOrderlyEnd(metadata);
    sendHandshake(metadata);
}

void DatabaseTransferClient::readStdout(Process& process)
{
    auto& p = static_cast<DumpProcess&>(process);
    auto* piece = new std::vector<unsigned char>();
    int rc = p.readPiece(*piece);
    if (rc != 0 || piece->empty()) {
        delete piece;
        if (rc < 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Error while reading from stdout of process: %s", strerror(errno));
            fail("Failed to read the dump");
        } else if (rc == 0) {
            // The end of the output: the exit (which may have come first)
            // ends the transfer.
            p.checkDone();
        }
        return;
    }
    // The stream begins only with a whole piece or once the dump has ended:
    // mysqldump writes its header before it locks the tables, and a dump
    // that fails there is answered with its error, not as the start of a
    // download (the failure and the stream travel on different connections).
    if (_compress || !_streaming) {
        _held.insert(_held.end(), piece->begin(), piece->end());
        const size_t keep = _compress ? kTrailer : 0;
        if ((!_streaming && _held.size() < kPiece) || _held.size() <= keep) {
            delete piece;
            return;
        }
        piece->assign(_held.begin(), _held.end() - static_cast<std::ptrdiff_t>(keep));
        _held.erase(_held.begin(), _held.end() - static_cast<std::ptrdiff_t>(keep));
        _streaming = true;
    }
    ChunkQueue queue;
    queue.add(piece);
    int sent = sendData(queue);
    if (sent == 1) {
        fail();
        return;
    }
    setState(StateTransferring);
    if (sent == 2) {
        p.pause(true);
        _paused = true;
    }
}

void DatabaseTransferClient::processEnded(Process& process)
{
    auto& p = static_cast<DumpProcess&>(process);
    if (getState() == StateDone || getState() == StateFailed)
        return;
    const bool dump = &p == _mysqldump.get();
    const std::string label = dump ? "Mysqldump" : "gzip";
    if (!dump)
        _gzipEnded = true;
    if (p.terminatingSignal() != 0 || p.exitCode() != 0) {
        std::string why;
        if (p.terminatingSignal() != 0)
            why = StringUtil::sprintf("%s process got signaled %d (%s)", label.c_str(), p.terminatingSignal(),
                signalName(p.terminatingSignal()).c_str());
        else
            why = StringUtil::sprintf("%s process exited with status code %d", label.c_str(), p.exitCode());
        Log::log(Log::ERR, 0, nullptr, 0, why);
        if (const std::string& err = p.getStderr(); !err.empty())
            Log::logf(Log::ERR, 0, nullptr, 0, "%s stderr: %s", label.c_str(), err.substr(0, 4096).c_str());
        // A failed dump must not look complete: the stream ends short of
        // what gzip or the reader expects. Killing gzip keeps it from
        // closing its output properly after a failed mysqldump.
        if (dump && _gzip && !_gzipEnded)
            _gzip->signal(SIGKILL);
        fail(why);
        return;
    }
    if (dump)
        _dumpOk = true;
    // gzip sees its input end when mysqldump closes it, and the loop may
    // take gzip's exit before mysqldump's: only mysqldump's own exit says
    // whether the dump is whole (and why not), so both ends are awaited.
    if (_compress && !(_dumpOk && _gzipEnded))
        return;
    if (!_held.empty()) {
        ChunkQueue queue;
        queue.add(new std::vector<unsigned char>(std::move(_held)));
        _held.clear();
        if (sendData(queue) == 1) {
            fail();
            return;
        }
    }
    Log::log(Log::DEBUG, 0, nullptr, 0, label + " finished successfully");
    // The whole dump ends with its end mark and TLS's closing alert once
    // it has gone out, the signs the panel takes for a dump that is whole,
    // and the stream then reads until the panel closes: closed with bytes
    // of the panel still unread, the kernel would reset the stream and the
    // panel could lose the dump's last part.
    endWhole(StateDone);
}

void DatabaseTransferClient::socketBuffEmpty()
{
    // A whole dump ends with the graceful close (the socket's close ends
    // the client); a failed one goes at once, without the closing alert,
    // so that the panel never takes it for whole.
    if (getState() == StateDone)
        return;
    if (getState() == StateFailed) {
        TransferClient::finish(this);
        return;
    }
    if (_paused) {
        _paused = false;
        if (DumpProcess* p = producer())
            p->pause(false);
    }
}
