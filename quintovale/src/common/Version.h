#pragma once
// Build facts of the program, shared by the start-up log, -v, the
// diagnostics report and the document sent along with crash reports.

// Written at build time (qv_revision): only the readers of this header
// recompile when the commit changes.
#include "qv_revision.h"

namespace Version {

constexpr const char* kRelease = "3.3.0";
constexpr const char* kBuild = "17991";
constexpr const char* kCommit = QV_GIT_COMMIT;
// The date of that commit, YYYY-MM-DD.
constexpr const char* kDate = QV_GIT_DATE;

} // namespace Version
