#pragma once
// The directory in which borg or restic keeps its cache for one local user:
// "<base>/<tool>/<uid>", owned by that user, 0700.
//
// The base comes from the panel and may lie in a web space, whose user can
// replace any of its directories with a link at any moment. Root therefore
// makes and hands over the user's directory only while every directory on
// the way is root's and closed to other writers (a sticky one counts as
// closed to them for root's entries), walking by descriptor without
// following links. A base that leaves root's ground anywhere is made as the
// storage user, whose own rights then decide where it may write.

#include <string>
#include <sys/types.h>

namespace Channels::CacheDir {

// Throws std::runtime_error with the reason when the directory cannot be
// had; the result ends without a slash.
std::string forUser(const std::string& base, const std::string& tool, uid_t uid, gid_t gid);

} // namespace Channels::CacheDir
