#include "BoundedOutput.h"

#include "common/qvbackup/Process.h"

#include <cerrno>

namespace qvbackup {

namespace {

std::string gapLine(uint64_t bytes)
{
    return "[... " + std::to_string(bytes) + " bytes left out ...]";
}

// Moves pos back to the start of a UTF-8 sequence.
size_t sequenceStart(const std::string& text, size_t pos)
{
    while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80)
        --pos;
    return pos;
}

} // namespace

void BoundedOutput::append(const char* data, size_t size)
{
    _total += size;
    if (_head.size() < _headMax) {
        size_t take = std::min(size, _headMax - _head.size());
        _head.append(data, take);
        data += take;
        size -= take;
    }
    if (size == 0)
        return;
    _tail.append(data, size);
    // Trimmed in steps of at least the tail's size, so that the copying
    // stays linear in what arrives.
    if (_tail.size() > 2 * _tailMax)
        _tail.erase(0, _tail.size() - _tailMax);
}

std::string BoundedOutput::text() const
{
    const uint64_t kept = _head.size() + _tail.size();
    if (kept == _total)
        return _head + _tail;
    std::string head = _head;
    std::string tail = _tail.size() > _tailMax ? _tail.substr(_tail.size() - _tailMax) : _tail;
    // Half a line is worse than none: a cut JSON log line would be read as
    // an error message of its own.
    size_t nl = head.rfind('\n');
    if (nl != std::string::npos)
        head.resize(nl + 1);
    nl = tail.find('\n');
    if (nl != std::string::npos)
        tail.erase(0, nl + 1);
    std::string out = head;
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += gapLine(_total - head.size() - tail.size()) + "\n";
    out += tail;
    return out;
}

template <typename Read> void BoundedOutput::drain(Read read)
{
    char buf[65536];
    for (int i = 0; i < 16; ++i) {
        ssize_t n = read(buf, sizeof buf);
        if (n <= 0)
            return;
        append(buf, static_cast<size_t>(n));
    }
}

void BoundedOutput::drainStdErr(Process& process)
{
    drain([&process](char* b, size_t n) { return process.readStdErr(b, n); });
}

void BoundedOutput::drainStdOut(Process& process)
{
    drain([&process](char* b, size_t n) { return process.readStdOut(b, n); });
}

std::string boundText(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    const size_t half = max / 2;
    size_t headEnd = sequenceStart(text, half);
    size_t tailStart = sequenceStart(text, text.size() - half);
    return text.substr(0, headEnd) + "\n" + gapLine(tailStart - headEnd) + "\n" + text.substr(tailStart);
}

} // namespace qvbackup
