#pragma once
// A rewrite of an existing text file that nobody sees half done: the file
// is read under a shared flock while the new content goes into a hidden
// temporary file beside it (".<name>_XXXXXX", mode 0600, owned by the
// identity in force at construction), and save() gives that file the
// target's permission bits and renames it over the target. An object
// destroyed unsaved removes its temporary file and leaves the target as it
// was, so a caller aborts a change by letting the object go.
//
// The target is opened without following a symbolic link and must be a
// regular file: a link planted by the file's owner (to /etc/shadow, to
// another user's file) is refused instead of being read or replaced, and a
// FIFO cannot hold the caller in open(). The shared lock is waited for at
// most `lockWait`: the target's owner can hold an exclusive flock on it for
// as long as he likes. The directory is held open from construction on, and
// every later step (the temporary file, its removal, the rename) names its
// files below that descriptor: the owner of the directory's parent can
// rename it or replace it by a link meanwhile, and the change still acts in
// the directory it read.
//
// A plain value, used by one thread at a time; no logging. Every failure is
// a std::runtime_error whose text names the file and the system's error.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/types.h>

class AtomicFileChange {
public:
    static constexpr std::chrono::milliseconds kLockWait{3000};

    explicit AtomicFileChange(std::filesystem::path filename, std::chrono::milliseconds lockWait = kLockWait);
    ~AtomicFileChange();
    AtomicFileChange(const AtomicFileChange&) = delete;
    AtomicFileChange& operator=(const AtomicFileChange&) = delete;
    AtomicFileChange(AtomicFileChange&& other) noexcept;
    // Releases what this object still holds (its temporary file goes) before
    // taking over the other's files.
    AtomicFileChange& operator=(AtomicFileChange&& other) noexcept;

    // The next line with its newline (a last line without one comes as it
    // is): its length, 0 at the end, -1 on a read error.
    ssize_t getline(std::string& line);
    // One write(2) of the whole text; its result (a short count or -1 is the
    // caller's to act on).
    ssize_t write(const std::string& text);
    // Like write, but anything short of the whole text throws: a change that
    // could not be written whole is never put in place.
    void writeAll(const std::string& text);
    void save();

    const std::string& getFilename() const { return _filenameText; }
    // The size of the target when it was opened.
    off_t targetSize() const { return _targetSize; }

private:
    void release() noexcept;
    void closeDir() noexcept;
    std::string tmpBaseName() const;
    int makeTemporary();

    FILE* _targetFile = nullptr;
    int _tmpFd = -1;
    std::filesystem::path _filename;
    std::string _filenameText;
    std::string _tmpFilename;
    std::string _baseName; // of the target
    int _dirFd = -1;       // the target's directory as it was at construction
    char* _lineBuffer = nullptr;
    size_t _lineBufferSize = 0;
    off_t _targetSize = 0;
};
