#include "LogWatcher.h"
#include "LpLog.h"

#include "libtessel/Socket/EventLoop.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// ------------------------------------------------------------ LogWatcher

LogWatcher::LogWatcher(const LPConfiguration::Logfile& block)
{
    parsers.emplace_back(block);
}

LogWatcher::~LogWatcher() = default;

void LogWatcher::addConsumer(const LPConfiguration::Logfile& block)
{
    parsers.emplace_back(block);
}

void LogWatcher::dumpStats()
{
    for (auto& p : parsers)
        p.dumpStats();
}

size_t LogWatcher::expireSessions(time_t now)
{
    size_t n = 0;
    for (auto& p : parsers)
        n += p.expireSessions(now);
    return n;
}

// ------------------------------------------------------------ LogWatcherFile

namespace {

// A saved position is used only when both values are of the kind written.
bool validSaved(const nlohmann::json& saved, uint64_t& inode, int64_t& pos)
{
    if (!saved.is_object())
        return false;
    auto i = saved.find("inode");
    auto p = saved.find("readpos");
    if (i == saved.end() || p == saved.end())
        return false;
    if (!i->is_number_integer() || !p->is_number_integer())
        return false;
    if (i->is_number_integer() && !i->is_number_unsigned() && i->get<int64_t>() < 0)
        return false;
    if (p->get<int64_t>() < 0)
        return false;
    inode = i->get<uint64_t>();
    pos = p->get<int64_t>();
    return true;
}

} // namespace

LogWatcherFile::LogWatcherFile(EventLoop* loop, const LPConfiguration::Logfile& block, nlohmann::json savedEntry)
    : LogWatcher(block)
    , path(block.name)
    , loop(loop)
    , saved(std::move(savedEntry))
{
    uint64_t i;
    int64_t p;
    if (!saved.is_null() && !validSaved(saved, i, p)) {
        LP_LOG(WARNING, "Ignoring saved position of logfile '%s': %s", path.c_str(), saved.dump().c_str());
        saved = nullptr;
    }
}

LogWatcherFile::~LogWatcherFile()
{
    statWatcher.reset();
    movedTimer.reset();
    if (fd >= 0)
        ::close(fd);
    if (movedFd >= 0)
        ::close(movedFd);
}

bool LogWatcherFile::fileExists(const std::string& p)
{
    return ::access(p.c_str(), F_OK) == 0;
}

void LogWatcherFile::start()
{
    statWatcher.reset(loop->watchStat(
        path, [this](int, const struct stat& cur, const struct stat& prev) { statCallback(cur, prev); }, 0));
    statWatcher->start();
    if (!fileExists(path))
        return;
    openLogfile(true);
    if (fd >= 0)
        drain();
    else
        read(true);
}

nlohmann::json LogWatcherFile::getStatus()
{
    if (fd < 0)
        return nullptr;
    return {{"inode", inode}, {"readpos", linePos}};
}

void LogWatcherFile::openFailed(const std::string& message)
{
    if (message != lastOpenError)
        LP_LOG(ERR, "%s", message.c_str());
    lastOpenError = message;
    closeLogfile();
}

void LogWatcherFile::openLogfile(bool seekToEnd)
{
    LP_LOG(DEBUG, "Opening Logfile!");
    // Non-blocking from the start: a FIFO in the log's place must not hang
    // the daemon in open().
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        openFailed("Failed to open logfile '" + path + "': " + lp::errnoText(errno));
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        openFailed("Failed to stat logfile '" + path + "': " + lp::errnoText(errno));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        openFailed("Failed to open logfile '" + path + "': not a regular file");
        return;
    }
    inode = st.st_ino;
    device = st.st_dev;

    off_t pos = 0;
    uint64_t savedInode;
    int64_t savedPos;
    if (resumeInode == inode) {
        pos = resumePos <= st.st_size ? resumePos : 0;
    } else if (validSaved(saved, savedInode, savedPos)) {
        if (savedInode == inode) {
            if (savedPos > st.st_size) {
                LP_LOG(WARNING, "Logfile '%s' is shorter than its saved position, reading it from its start",
                    path.c_str());
            } else {
                LP_LOG(DEBUG, "Seeking to old readpos: %ld", static_cast<long>(savedPos));
                pos = savedPos;
            }
        }
    } else if (seekToEnd) {
        pos = st.st_size;
    }
    if (::lseek(fd, pos, SEEK_SET) < 0) {
        openFailed("Failed to seek to requested logfile position in logfile '" + path + "': "
            + lp::errnoText(errno));
        return;
    }
    // The saved position belongs to the start of the daemon; a file that
    // opens later under the same inode (moved away and back) must not jump.
    saved = nullptr;
    resumeInode = UINT64_MAX;
    lastOpenError.clear();
    readPos = linePos = pos;
    splitter.clear();
}

void LogWatcherFile::closeLogfile()
{
    LP_LOG(DEBUG, "closing Logfile!");
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    inode = UINT64_MAX;
    closeAtEof = false;
}

void LogWatcherFile::read(bool tryOpen)
{
    if (fd < 0) {
        if (pathCreated)
            openLogfile(false);
        if (fd < 0 && tryOpen)
            openLogfile(false);
        if (fd < 0)
            return;
    }
    drain();
}

void LogWatcherFile::retry()
{
    if (fd < 0) {
        if (fileExists(path))
            read(true);
        return;
    }
    // A safety net under the path watch, which can miss a change (inotify
    // out of watches, file systems that are only polled now and then): the
    // path is compared with the open file as the watch would have.
    struct stat cur;
    if (::stat(path.c_str(), &cur) != 0) {
        if (errno != ENOENT)
            return;
        std::memset(&cur, 0, sizeof cur);
    }
    struct stat prev;
    std::memset(&prev, 0, sizeof prev);
    prev.st_nlink = 1;
    prev.st_ino = static_cast<ino_t>(inode);
    prev.st_dev = device;
    prev.st_size = static_cast<off_t>(readPos);
    statCallback(cur, prev);
}

void LogWatcherFile::drain()
{
    // The writer switched files at one moment: what it still wrote to the
    // old one came before anything in the new one.
    drainMovedFile();
    lineTime = Parser::monotonicNow();
    auto hand = [this](const char* line, size_t len) { newLogLine(line, len); };
    for (;;) {
        const int64_t base = readPos - static_cast<int64_t>(splitter.heldBytes());
        char* space = splitter.space();
        ssize_t n = ::read(fd, space, LineSplitter::kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            readPos += n;
            const bool wasSkipping = splitter.isSkipping();
            if (splitter.feed(static_cast<size_t>(n), hand) > 0)
                LP_LOG(WARNING, "Skipping a line longer than %zu bytes in logfile '%s'", LineSplitter::kMaxLine,
                    path.c_str());
            if (!splitter.isSkipping())
                linePos = readPos - static_cast<int64_t>(splitter.heldBytes());
            else if (!wasSkipping)
                linePos = base + static_cast<int64_t>(splitter.skipStartIndex());
            continue;
        }
        if (n == 0 || errno == EAGAIN) {
            if (closeAtEof) {
                // The file is finished: its last line stands even without a
                // line feed, and must not be glued to the next file's first.
                splitter.flush(hand);
                closeLogfile();
            }
            return;
        }
        const int err = errno;
        splitter.clear();
        LP_LOG(ERR, "Error while reading from logfile '%s': %s", path.c_str(), lp::errnoText(err).c_str());
        resumeInode = inode;
        resumePos = linePos;
        closeLogfile();
        return;
    }
}

void LogWatcherFile::keepMovedFile()
{
    // What was read of it so far is handed on first.
    drain();
    if (fd < 0)
        return;
    // A second rotation within the grace period ends the first one's.
    finishMovedFile();
    movedFd = fd;
    std::swap(movedSplitter, splitter);
    splitter.clear();
    movedUntil = Parser::monotonicNow() + static_cast<time_t>(movedFileGraceSeconds);
    fd = -1;
    inode = UINT64_MAX;
    closeAtEof = false;
    LP_LOG(DEBUG, "Logfile '%s' moved away, reading it on for %.0f seconds", path.c_str(), movedFileGraceSeconds);
    // Appends to a file that is no longer at the path raise no event of the
    // path's watch.
    if (!movedTimer)
        movedTimer.reset(loop->watchTimer(movedFilePollSeconds, [this](int) { drainMovedFile(); }, true, false));
    movedTimer->start();
}

void LogWatcherFile::drainMovedFile()
{
    if (movedFd < 0)
        return;
    if (Parser::monotonicNow() >= movedUntil) {
        finishMovedFile();
        return;
    }
    lineTime = Parser::monotonicNow();
    auto hand = [this](const char* line, size_t len) { newLogLine(line, len); };
    for (;;) {
        ssize_t n = ::read(movedFd, movedSplitter.space(), LineSplitter::kChunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            if (movedSplitter.feed(static_cast<size_t>(n), hand) > 0)
                LP_LOG(WARNING, "Skipping a line longer than %zu bytes in logfile '%s'", LineSplitter::kMaxLine,
                    path.c_str());
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            LP_LOG(ERR, "Error while reading from logfile '%s': %s", path.c_str(), lp::errnoText(errno).c_str());
            movedSplitter.clear();
            movedUntil = 0;
            finishMovedFile();
        }
        return;
    }
}

void LogWatcherFile::finishMovedFile()
{
    if (movedFd < 0)
        return;
    if (movedUntil > 0) {
        // One last look; its last line stands even without a line feed and
        // must not be glued to the new file's first.
        movedUntil = Parser::monotonicNow() + 1;
        drainMovedFile();
        movedSplitter.flush([this](const char* line, size_t len) { newLogLine(line, len); });
    }
    LP_LOG(DEBUG, "closing moved Logfile!");
    ::close(movedFd);
    movedFd = -1;
    movedSplitter.clear();
    if (movedTimer)
        movedTimer->stop();
}

void LogWatcherFile::statCallback(const struct stat& cur, const struct stat& prev)
{
    if (cur.st_nlink == 0 && prev.st_nlink != 0) {
        // Moved away or removed: the writer may not know yet.
        keepMovedFile();
        return;
    }
    if (cur.st_nlink != 0 && fd >= 0 && (static_cast<uint64_t>(cur.st_ino) != inode || cur.st_dev != device)) {
        // Rotated, and the new file is already there: the old one is read
        // on beside it, the new one from its start.
        keepMovedFile();
        pathCreated = true;
        read(true);
        return;
    }
    if (cur.st_nlink != 0 && prev.st_nlink == 0) {
        pathCreated = true;
        if (cur.st_size > 0)
            read(true);
        return;
    }
    if (fd >= 0 && cur.st_nlink != 0 && cur.st_size < readPos) {
        // Truncated in place (copy-and-truncate rotation): what is there now
        // was written after the truncation.
        LP_LOG(INFO, "Logfile '%s' was truncated, reading it from its start", path.c_str());
        if (::lseek(fd, 0, SEEK_SET) == 0) {
            readPos = linePos = 0;
            splitter.clear();
        }
        drain();
        return;
    }
    if (cur.st_size != prev.st_size)
        read(cur.st_nlink != 0);
}
