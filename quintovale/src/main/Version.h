#pragma once
// Build facts of the program, shared by the start-up log, -v, the
// diagnostics report and the document sent along with crash reports.

#ifndef QV_GIT_COMMIT
#define QV_GIT_COMMIT "unknown"
#endif

namespace Version {

constexpr const char* kRelease = "3.3.0";
constexpr const char* kBuild = "17991";
constexpr const char* kCommit = QV_GIT_COMMIT;

} // namespace Version
