#pragma once
// The kernel's quota interface for one user or group on the file system
// that holds a directory: the mount-table walk that finds the device and
// the reads and writes in the generic and the XFS form. Shared by the
// agent's Quota class and QV.fs; each words the failures in its own way.

#include <cstdint>
#include <string>

enum qv_quota_type { QV_QUOTA_USER = 0, QV_QUOTA_GROUP = 1 };

struct qv_quota_status {
    uint64_t kbHard = 0, kbSoft = 0, kbUsed = 0, nHard = 0, nSoft = 0, nUsed = 0;
};

enum class QvQuotaLookup { Ok, PathStat, NotDirectory, NoMountTable, NotEnabled, DeviceStat, DeviceResolve };

// The device for path (the last qualifying mount entry) and whether the
// XFS form applies. On failure, errnum holds the system error where there
// is one.
QvQuotaLookup qv_quota_device(const std::string& path, qv_quota_type type, std::string& device, bool& xfs,
    int& errnum);

// Bits of what a read filled: 1 block limits, 2 space used, 4 inode
// limits, 8 inodes used (all four in the XFS form); -1 with errno set.
int qv_quota_read(qv_quota_type type, unsigned int id, const std::string& device, bool xfs, qv_quota_status& out);

// Sets the hard block limit (KiB, low 54 bits). The generic form writes
// both block limits (the soft one becomes 0); the XFS form only the hard.
// 0, or -1 with errno set.
int qv_quota_write(qv_quota_type type, unsigned int id, const std::string& device, bool xfs, uint64_t kb);
