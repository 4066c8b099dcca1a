#pragma once
// Replacing a file so that a reader, or a restart after a crash, sees either
// the old or the new complete content: the text goes to a temporary file in
// the same directory, is synced to disk and then renamed over the target.
#include <string>

namespace lp {

struct AtomicWriteResult {
    enum Stage { OK, OPEN, WRITE, RENAME } stage = OK;
    int err = 0;              // errno of the failing step
    std::string tempPath;     // the temporary file used
};

// The temporary file is "<path>.<pid>.tmp". It is removed again when a step
// fails, so that a full disk is not made fuller by a half-written copy.
AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& content);

// Removes the temporary files of path that an earlier process left when it
// was killed in the middle of a write ("<path>.<digits>.tmp" of another
// process id), so that they do not pile up over restarts. Returns how many.
size_t removeStaleTemporaries(const std::string& path);

}
