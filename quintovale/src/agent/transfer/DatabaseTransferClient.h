#pragma once
// Streams a dump of one database to the panel as a download over a transfer
// connection (see TransferClient): mysqldump, optionally piped straight into
// gzip, whose output the agent copies to the stream 64 KiB at a time while
// less than 1 MiB waits in the socket's queue. The password reaches
// mysqldump only through an option file of mode 0600 that is removed when
// the client goes, whatever way it ends. The panel learns the end of a dump
// that has started only from the stream's end after the last byte: a whole
// dump ends with its end mark and the graceful close (TLS's closing
// alert), a failed one without them, and the metadata's "orderlyEnd" and
// "endMark" tell the panel to hold an end without them for a dump cut off.
//
// Loop thread only, but for construction (TransferClient::create).

#include "agent/transfer/TransferClient.h"

#include <memory>
#include <string>
#include <vector>

class EventLoop;
class Process;

class DatabaseTransferClient : public TransferClient {
public:
    // port 0: the client's default for the host; socket empty: the client's
    // default socket for "localhost".
    DatabaseTransferClient(const std::string& command, uint32_t taskId, uint32_t random, EventLoop& loop,
        std::string host, std::string database, std::string user, std::string password, bool compress,
        unsigned port = 0, std::string socket = "");
    ~DatabaseTransferClient() override;

    // Where option files are made ("/var/run/quintovale/" unless a test
    // says otherwise; with a trailing slash).
    static void setOptionFileDir(const std::string& dir);

    // Ends a failed client once everything queued has gone out (a whole
    // dump ends through endAfterOutput).
    static void finish(DatabaseTransferClient* client);

    // For the processes: a piece of the producer's output is ready, and a
    // process has ended (after its output reached its end).
    void readStdout(Process& process);
    void processEnded(Process& process);

protected:
    void onConnected() override;
    void maxRetriesReachedCb(SocketClient& client) override;
    size_t ioRead(const unsigned char* data, size_t length, bool bufferFull) override;
    void parentWantRead(bool on) override;

private:
    class DumpProcess;

    void socketBuffEmpty();
    // Ends the client as failed; a detail goes first to the panel as the
    // dump's failure answer, which cuts the browser's download short (the
    // stream's end alone would look like a complete dump).
    void fail(const std::string& detail = "");
    void writeOptionFile(int fd);
    DumpProcess* producer() const;

    std::unique_ptr<DumpProcess> _mysqldump;
    std::unique_ptr<DumpProcess> _gzip;
    EventLoop& _loop;
    std::string _host;
    std::string _database;
    std::string _user;
    std::string _password;
    bool _compress;
    unsigned _port;
    std::string _socket;
    std::string _optionFile;
    bool _paused = false;
    // gzip's last bytes (its trailer) go out only once mysqldump has ended
    // well: a failed dump must not reach the browser as a whole file. Until
    // the stream begins (_streaming) its first output waits here too.
    std::vector<unsigned char> _held;
    bool _streaming = false;
    bool _dumpOk = false;
    bool _gzipEnded = false;
    bool _told = false;
};
