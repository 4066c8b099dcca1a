/*
 * Reads and writes disk quota figures through the qv_quota functions and sums up a mailbox usage
 * file. Both quota operations first turn the name into a numeric id and then look up the device,
 * which also settles which form of the kernel interface is used. The mailbox part is independent
 * of the quota object.
 */
#include "common/Quota.h"

#include "common/Lua/qv_quota.h"

#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <fstream>
#include <stdexcept>
#include <vector>

unsigned int Quota::id() const
{
    if (type == Group)
        return Util::getgrnam(name);
    return std::get<0>(Util::getpwnam(name));
}

std::string Quota::getDevice()
{
    std::string device;
    int errnum = 0;
    switch (qv_quota_device(path, static_cast<qv_quota_type>(type), device, xfs, errnum)) {
    case QvQuotaLookup::Ok:
        return device;
    case QvQuotaLookup::PathStat:
        throw std::runtime_error("Could not stat " + path);
    case QvQuotaLookup::NotDirectory:
        throw std::runtime_error("Not a directory: " + path);
    case QvQuotaLookup::NoMountTable:
        throw std::runtime_error("Could not read /proc/mounts or /etc/mtab");
    case QvQuotaLookup::NotEnabled:
        throw std::runtime_error(type == User ? "user quota not enabled" : "group quota not enabled");
    case QvQuotaLookup::DeviceStat:
        throw std::runtime_error("Could not stat " + device);
    case QvQuotaLookup::DeviceResolve:
        throw std::runtime_error("Could not resolve realpath: " + device);
    }
    throw std::logic_error("quota lookup");
}

void Quota::get()
{
    const unsigned int qid = id();
    // Must precede the read: the lookup also sets xfs, which is passed on below.
    const std::string device = getDevice();
    qv_quota_status s;
    int valid = qv_quota_read(static_cast<qv_quota_type>(type), qid, device, xfs, s);
    // A negative result is a failure; otherwise it is a bit mask of the groups that were filled. A
    // result of 5 (1 + 4), for example, refreshes the block and inode limits and leaves both usage
    // figures alone.
    if (valid < 0)
        throw std::runtime_error("Could not get quota");
    // What the kernel did not mark valid keeps its earlier value.
    if (valid & 1) {
        kbHard = s.kbHard;
        kbSoft = s.kbSoft;
    }
    if (valid & 2)
        kbUsed = s.kbUsed;
    if (valid & 4) {
        inoHard = s.nHard;
        inoSoft = s.nSoft;
    }
    if (valid & 8)
        inoUsed = s.nUsed;
}

void Quota::set()
{
    const unsigned int qid = id();
    const std::string device = getDevice();
    if (qv_quota_write(static_cast<qv_quota_type>(type), qid, device, xfs, kbHard) == -1)
        throw std::runtime_error("Could not set quota");
}

bool Maildirsize::get(const std::string& file, int64_t& bytes, int64_t& count)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    // The first line is no usage entry, so it is read and left out of the sums.
    if (!std::getline(in, line))
        return false;
    int64_t b = 0, c = 0;
    while (std::getline(in, line)) {
        auto fields = StringUtil::split<std::vector<std::string>>(line, " \t", true, false);
        if (fields.size() != 2)
            continue;
        // Entries are signed changes: "1000 2" followed by "-300 -1" gives 700 bytes and 1
        // message.
        b += std::stoll(fields[0]);
        c += std::stoll(fields[1]);
    }
    // Assigned only after the whole file is read, so a number that throws leaves the caller's
    // values untouched.
    bytes = b;
    count = c;
    return true;
}
