#pragma once
// What a tool writes, kept to a bounded size: its first and its last bytes,
// with a note of how much was left out between them. borg passes on
// whatever the backup host writes to its standard error, so a hostile host
// could otherwise grow the worker without bound (and the status detail with
// it). The head holds a tool's first complaint, the tail its final error and
// summary.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvbackup {

class Process;

// What of a tool's standard error is kept, and the longest error text that
// goes into a status detail or a log line.
constexpr size_t kToolErrorHead = 32 * 1024;
constexpr size_t kToolErrorTail = 32 * 1024;
constexpr size_t kDetailBytes = 16 * 1024;

class BoundedOutput {
public:
    BoundedOutput(size_t headBytes, size_t tailBytes) : _headMax(headBytes), _tailMax(tailBytes) {}

    void append(const char* data, size_t size);
    bool empty() const { return _head.empty() && _tail.empty(); }
    // Bytes taken in all, kept or not.
    uint64_t total() const { return _total; }
    // The head and the tail; between them, when something was left out, a
    // line "[... N bytes left out ...]". Lines cut by the gap are dropped.
    std::string text() const;

    // Callbacks for qvbackup::Process (setStdErrCb, setStdOutCb): read what
    // the pipe holds now, a bounded amount per call, so that a flooding
    // child cannot hold the loop.
    void drainStdErr(Process& process);
    void drainStdOut(Process& process);

private:
    template <typename Read> void drain(Read read);

    size_t _headMax;
    size_t _tailMax;
    std::string _head;
    std::string _tail;
    uint64_t _total = 0;
};

// The text itself when it is at most max bytes, else its first and last
// bytes around a line "[... N bytes left out ...]"; no UTF-8 sequence is cut.
std::string boundText(const std::string& text, size_t max);

} // namespace qvbackup
