#include "common/client/Quota.h"

#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/dqblk_xfs.h>
#include <memory>
#include <mntent.h>
#include <stdexcept>
#include <sys/quota.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr uint64_t kLow54 = (uint64_t(1) << 54) - 1;

bool hasOption(const mntent& m, const char* option)
{
    return ::hasmntopt(&m, option) != nullptr;
}

} // namespace

unsigned int Quota::id() const
{
    if (type == Group)
        return Util::getgrnam(name);
    return std::get<0>(Util::getpwnam(name));
}

std::string Quota::getDevice()
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("Could not stat " + path);
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error("Not a directory: " + path);
    const dev_t dev = st.st_dev;

    FILE* table = ::setmntent("/proc/mounts", "r");
    if (!table)
        table = ::setmntent("/etc/mtab", "r");
    if (!table)
        throw std::runtime_error("Could not read /proc/mounts or /etc/mtab");
    std::unique_ptr<FILE, int (*)(FILE*)> closer(table, ::endmntent);

    std::string device;
    bool found = false;
    mntent entry{};
    char buf[4096];
    while (::getmntent_r(table, &entry, buf, sizeof buf)) {
        if (hasOption(entry, "noquota"))
            continue;
        struct stat mst{};
        if (::stat(entry.mnt_dir, &mst) != 0 || mst.st_dev != dev)
            continue;
        const std::string fsType = entry.mnt_type ? entry.mnt_type : "";
        const bool isXfs = fsType == "xfs" || fsType == "gfs2";
        std::string candidate = entry.mnt_fsname ? entry.mnt_fsname : "";
        if (isXfs) {
            if (candidate.empty())
                continue;
            if (const char* loop = ::hasmntopt(&entry, "loop")) {
                const char* eq = std::strchr(loop, '=');
                if (eq) {
                    const char* end = std::strchr(eq + 1, ',');
                    candidate.assign(eq + 1, end ? end : eq + 1 + std::strlen(eq + 1));
                }
            }
            fs_quota_stat qs{};
            int rc = ::quotactl(QCMD(Q_XGETQSTAT, type), candidate.c_str(), 0, reinterpret_cast<caddr_t>(&qs));
            if (rc != 0)
                continue;
            if (type == User && !(qs.qs_flags & FS_QUOTA_UDQ_ACCT))
                continue;
            if (type == Group && !(qs.qs_flags & FS_QUOTA_GDQ_ACCT))
                continue;
        }
        if (!S_ISDIR(mst.st_mode) && !S_ISREG(mst.st_mode) && !S_ISCHR(mst.st_mode) && !S_ISBLK(mst.st_mode))
            continue;
        device = candidate;
        xfs = isXfs;
        found = true;
    }
    closer.reset();
    if (!found)
        throw std::runtime_error(type == User ? "user quota not enabled" : "group quota not enabled");

    struct stat lst{};
    if (::lstat(device.c_str(), &lst) != 0)
        throw std::runtime_error("Could not stat " + device);
    if (S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(device.c_str(), resolved))
            throw std::runtime_error("Could not resolve realpath: " + device);
        device = resolved;
    }
    return device;
}

void Quota::get()
{
    const unsigned int qid = id();
    const std::string device = getDevice();
    if (xfs) {
        fs_disk_quota d{};
        if (::quotactl(QCMD(Q_XGETQUOTA, type), device.c_str(), static_cast<int>(qid), reinterpret_cast<caddr_t>(&d)) ==
            -1)
            throw std::runtime_error("Could not get quota");
        kbHard = d.d_blk_hardlimit / 2;
        kbSoft = d.d_blk_softlimit / 2;
        kbUsed = d.d_bcount / 2;
        inoHard = d.d_ino_hardlimit;
        inoSoft = d.d_ino_softlimit;
        inoUsed = d.d_icount;
        return;
    }
    dqblk d{};
    if (::quotactl(QCMD(Q_GETQUOTA, type), device.c_str(), static_cast<int>(qid), reinterpret_cast<caddr_t>(&d)) == -1)
        throw std::runtime_error("Could not get quota");
    if (d.dqb_valid & QIF_BLIMITS) {
        kbHard = d.dqb_bhardlimit & kLow54;
        kbSoft = d.dqb_bsoftlimit & kLow54;
    }
    if (d.dqb_valid & QIF_SPACE)
        kbUsed = d.dqb_curspace / 1024;
    if (d.dqb_valid & QIF_ILIMITS) {
        inoHard = d.dqb_ihardlimit;
        inoSoft = d.dqb_isoftlimit;
    }
    if (d.dqb_valid & QIF_INODES)
        inoUsed = d.dqb_curinodes;
}

void Quota::set()
{
    const unsigned int qid = id();
    const std::string device = getDevice();
    const uint64_t limit = kbHard & kLow54;
    int rc;
    if (xfs) {
        fs_disk_quota d{};
        d.d_version = FS_DQUOT_VERSION;
        d.d_id = qid;
        d.d_flags = type == User ? FS_USER_QUOTA : FS_GROUP_QUOTA;
        d.d_fieldmask = FS_DQ_BHARD;
        d.d_blk_hardlimit = limit * 2;
        rc = ::quotactl(QCMD(Q_XSETQLIM, type), device.c_str(), static_cast<int>(qid), reinterpret_cast<caddr_t>(&d));
    } else {
        dqblk d{};
        d.dqb_bhardlimit = limit;
        d.dqb_valid = QIF_BLIMITS;
        rc = ::quotactl(QCMD(Q_SETQUOTA, type), device.c_str(), static_cast<int>(qid), reinterpret_cast<caddr_t>(&d));
    }
    if (rc == -1)
        throw std::runtime_error("Could not set quota");
}

bool Maildirsize::get(const std::string& file, int64_t& bytes, int64_t& count)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    if (!std::getline(in, line))
        return false;
    int64_t b = 0, c = 0;
    while (std::getline(in, line)) {
        auto fields = StringUtil::split<std::vector<std::string>>(line, " \t", true, false);
        if (fields.size() != 2)
            continue;
        b += std::stoll(fields[0]);
        c += std::stoll(fields[1]);
    }
    bytes = b;
    count = c;
    return true;
}
