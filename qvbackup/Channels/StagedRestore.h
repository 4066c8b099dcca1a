#pragma once
// A restore that never writes into the live tree: the tool restores into an
// empty directory beside the target, and the result is moved into place by
// renames that follow no symbolic link. A link planted in the live tree (to
// a file of root's, say) is replaced like any other entry instead of being
// written through, and an existing link where the backup has one is no
// reason to fail.
//
// Every call acts with the calling thread's ids: the channel holds the
// restoring user's (UidSwitchGuard) around them.

#include <string>

namespace Channels::StagedRestore {

// A new empty directory of mode 0700 in dir, ".qvbackup-restore-" and six
// unique characters. Throws std::runtime_error.
std::string create(const std::string& dir);

// Moves everything in staging into dir: a directory present on both sides
// is merged (and keeps its owner, group and mode; it takes the backup's
// times), any other entry
// replaces what stands in its place; a directory in the way of something
// that is not one stays, and is named in the result. Empty when all went.
std::string moveIntoPlace(const std::string& staging, const std::string& dir);

// Removes the directory and everything in it; links are removed, never
// followed.
void remove(const std::string& staging);

} // namespace Channels::StagedRestore
