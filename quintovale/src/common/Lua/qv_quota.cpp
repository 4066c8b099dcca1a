/*
 * Finds the block device behind a directory and reads or writes one quota record on it through
 * quotactl. The lookup walks the mount table and yields a device path and an XFS flag. Both are
 * then handed to the read and write calls, where the flag picks the kernel structure and its
 * units. Sizes cross this interface in KiB, whichever form the kernel uses. Nothing is cached
 * between calls.
 */
#include "common/Lua/qv_quota.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/dqblk_xfs.h>
#include <mntent.h>
#include <sys/quota.h>
#include <sys/stat.h>

namespace {

// A KiB count of 54 bits still fits 64 bits when turned into bytes (10 more bits) or doubled into
// 512-byte blocks.
constexpr uint64_t kLow54 = (uint64_t(1) << 54) - 1;

} // namespace

QvQuotaLookup qv_quota_device(const std::string& path, qv_quota_type type, std::string& device, bool& xfs,
    int& errnum)
{
    // Stays 0 for NotDirectory and NotEnabled, which have no system error behind them.
    errnum = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        errnum = errno;
        return QvQuotaLookup::PathStat;
    }
    if (!S_ISDIR(st.st_mode))
        return QvQuotaLookup::NotDirectory;
    FILE* table = ::setmntent("/proc/mounts", "r");
    if (!table)
        table = ::setmntent("/etc/mtab", "r");
    if (!table) {
        // This errno belongs to the second attempt, /etc/mtab, as the first one's has been
        // overwritten.
        errnum = errno;
        return QvQuotaLookup::NoMountTable;
    }
    bool found = false;
    mntent entry{};
    char buf[4096];
    // There is no break on a match: a later entry on the same st_dev replaces an earlier one, and
    // an entry that is skipped leaves the earlier result standing.
    while (::getmntent_r(table, &entry, buf, sizeof buf)) {
        if (::hasmntopt(&entry, "noquota"))
            continue;
        struct stat mst{};
        if (::stat(entry.mnt_dir, &mst) != 0 || mst.st_dev != st.st_dev)
            continue;
        const std::string fsType = entry.mnt_type ? entry.mnt_type : "";
        const bool isXfs = fsType == "xfs" || fsType == "gfs2";
        std::string candidate = entry.mnt_fsname ? entry.mnt_fsname : "";
        if (isXfs) {
            if (candidate.empty())
                continue;
            std::string asked = candidate;
            // For a loop mount the quota call needs the device named in the option, not the mount
            // source: "rw,loop=/dev/loop0,noatime" gives "/dev/loop0", cut at the next comma.
            if (const char* loop = ::hasmntopt(&entry, "loop"))
                if (const char* eq = std::strchr(loop, '=')) {
                    const char* end = std::strchr(eq + 1, ',');
                    asked.assign(eq + 1, end ? end : eq + 1 + std::strlen(eq + 1));
                }
            // Only XFS and gfs2 entries are probed here. They qualify when the kernel answers and
            // accounting is on for the requested type; for other file systems a missing quota
            // first shows when it is read or written.
            fs_quota_stat qs{};
            if (::quotactl(QCMD(Q_XGETQSTAT, type), asked.c_str(), 0, reinterpret_cast<caddr_t>(&qs)) != 0)
                continue;
            if (type == QV_QUOTA_USER && !(qs.qs_flags & FS_QUOTA_UDQ_ACCT))
                continue;
            if (type == QV_QUOTA_GROUP && !(qs.qs_flags & FS_QUOTA_GDQ_ACCT))
                continue;
            candidate = asked;
        }
        if (!S_ISDIR(mst.st_mode) && !S_ISREG(mst.st_mode) && !S_ISCHR(mst.st_mode) && !S_ISBLK(mst.st_mode))
            continue;
        device = candidate;
        xfs = isXfs;
        found = true;
    }
    ::endmntent(table);
    if (!found)
        return QvQuotaLookup::NotEnabled;
    struct stat lst{};
    // lstat keeps a symbolic link visible, so that it can be replaced by its target below. A mount
    // source that is no path, such as "tmpfs", normally ends here as DeviceStat, with device
    // already assigned.
    if (::lstat(device.c_str(), &lst) != 0) {
        errnum = errno;
        return QvQuotaLookup::DeviceStat;
    }
    if (S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(device.c_str(), resolved)) {
            errnum = errno;
            return QvQuotaLookup::DeviceResolve;
        }
        device = resolved;
    }
    return QvQuotaLookup::Ok;
}

int qv_quota_read(qv_quota_type type, unsigned int id, const std::string& device, bool xfs, qv_quota_status& out)
{
    if (xfs) {
        fs_disk_quota d{};
        if (::quotactl(QCMD(Q_XGETQUOTA, type), device.c_str(), static_cast<int>(id), reinterpret_cast<caddr_t>(&d)) ==
            -1)
            return -1;
        // XFS counts in 512-byte blocks, so 2048 blocks become 1024 KiB; the inode figures are
        // plain counts.
        out.kbHard = d.d_blk_hardlimit / 2;
        out.kbSoft = d.d_blk_softlimit / 2;
        out.kbUsed = d.d_bcount / 2;
        out.nHard = d.d_ino_hardlimit;
        out.nSoft = d.d_ino_softlimit;
        out.nUsed = d.d_icount;
        return 15;
    }
    dqblk d{};
    if (::quotactl(QCMD(Q_GETQUOTA, type), device.c_str(), static_cast<int>(id), reinterpret_cast<caddr_t>(&d)) == -1)
        return -1;
    // Fields whose bit the kernel did not set keep the value the caller had in out, so the
    // returned mask must be checked before they are used.
    int valid = 0;
    if (d.dqb_valid & QIF_BLIMITS) {
        out.kbHard = d.dqb_bhardlimit & kLow54;
        out.kbSoft = d.dqb_bsoftlimit & kLow54;
        valid |= 1;
    }
    if (d.dqb_valid & QIF_SPACE) {
        // Usage arrives in bytes, unlike the limits, and is rounded down: 1536 bytes give 1 KiB.
        out.kbUsed = d.dqb_curspace / 1024;
        valid |= 2;
    }
    if (d.dqb_valid & QIF_ILIMITS) {
        out.nHard = d.dqb_ihardlimit;
        out.nSoft = d.dqb_isoftlimit;
        valid |= 4;
    }
    if (d.dqb_valid & QIF_INODES) {
        out.nUsed = d.dqb_curinodes;
        valid |= 8;
    }
    return valid;
}

int qv_quota_write(qv_quota_type type, unsigned int id, const std::string& device, bool xfs, uint64_t kb)
{
    const uint64_t limit = kb & kLow54;
    if (xfs) {
        fs_disk_quota d{};
        d.d_version = FS_DQUOT_VERSION;
        d.d_id = id;
        d.d_flags = type == QV_QUOTA_USER ? FS_USER_QUOTA : FS_GROUP_QUOTA;
        // The kernel changes just the fields named in this mask, so the zeros in the rest of the
        // structure do not reset other limits.
        d.d_fieldmask = FS_DQ_BHARD;
        d.d_blk_hardlimit = limit * 2;
        return ::quotactl(QCMD(Q_XSETQLIM, type), device.c_str(), static_cast<int>(id), reinterpret_cast<caddr_t>(&d));
    }
    dqblk d{};
    d.dqb_bhardlimit = limit;
    d.dqb_valid = QIF_BLIMITS;
    return ::quotactl(QCMD(Q_SETQUOTA, type), device.c_str(), static_cast<int>(id), reinterpret_cast<caddr_t>(&d));
}
