#pragma once
// The control-protocol task ids of the work the panel hands to a backup
// daemon. The daemon echoes a task id in its answers and lists the jobs it
// holds by that id alone (the "backup.status" list carries no kind), so the
// kind travels in the id itself: the top two bits name it, the rest is the
// row id. An answer or list element of one kind can then never touch a row
// of another kind that happens to have the same number.

#include <cstdint>
#include <optional>

namespace Objects::BackupTaskId {

enum class Kind : uint32_t {
    BackupJob = 1,      // BACKUPJOBS: "backup.backup", "backup.delete"
    Restore = 2,        // RESTOREJOBS: "backup.restore"
    StorageInit = 3,    // BACKUPSTORAGE: "backup.init"
};

constexpr uint32_t kKindShift = 30;
constexpr uint64_t kMaxRowId = (uint64_t(1) << kKindShift) - 1;

// The task id of a row; std::nullopt for a row id that does not fit, which
// is then never sent rather than sent under a truncated number.
constexpr std::optional<uint32_t> make(Kind kind, uint64_t rowId)
{
    if (rowId == 0 || rowId > kMaxRowId)
        return std::nullopt;
    return (static_cast<uint32_t>(kind) << kKindShift) | static_cast<uint32_t>(rowId);
}

// The row id behind a task id when it is of that kind, else std::nullopt.
constexpr std::optional<uint64_t> rowOf(Kind kind, uint64_t taskId)
{
    if (taskId > 0xffffffffu || (taskId >> kKindShift) != static_cast<uint32_t>(kind))
        return std::nullopt;
    const uint64_t row = taskId & kMaxRowId;
    if (row == 0)
        return std::nullopt;
    return row;
}

} // namespace Objects::BackupTaskId
