#pragma once
// The files a Debian package installs, as the package holds them: the
// fixtures start daemons from these, never from the host's live /etc, which
// the product itself configures on a host that runs it. The package of the
// installed version is taken from Debian's archive cache or fetched with
// apt-get download, unpacked once (dpkg-deb -x, its maintainer scripts
// beside with -e) and kept in the build directory under its version, so
// that a new version is unpacked anew and every later test reads the copy.

#include "TestSupport.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace stockpackage {

// The directory holding the unpacked package `name` of the installed
// version (its files below "/etc", "/usr", …, its maintainer scripts below
// "/DEBIAN"). Tests beside one another share it: one unpacks, the others
// wait on the lock.
inline std::string unpacked(const std::string& name)
{
    namespace fs = std::filesystem;
    const auto installed = testsupport::run({"/usr/bin/dpkg-query", "-W", "-f=${Version} ${Architecture}", name});
    const size_t space = installed.out.find(' ');
    if (installed.status != 0 || space == std::string::npos)
        throw std::runtime_error("package " + name + " is not installed: " + installed.out);
    const std::string version = installed.out.substr(0, space), arch = installed.out.substr(space + 1);
    // Debian's names of package files write the epoch's colon as %3a.
    std::string fileVersion = version;
    if (const size_t colon = fileVersion.find(':'); colon != std::string::npos)
        fileVersion.replace(colon, 1, "%3a");
    const std::string base = QV_TEST_BINARY_DIR "/stock-packages";
    const std::string dir = base + "/" + name + "_" + fileVersion;
    if (fs::is_directory(dir))
        return dir;
    fs::create_directories(base);
    const int lock = ::open((base + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + base);
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    if (fs::is_directory(dir))
        return dir;
    const std::string work = dir + ".new";
    fs::remove_all(work);
    fs::create_directories(work);
    std::string deb = "/var/cache/apt/archives/" + name + "_" + fileVersion + "_" + arch + ".deb";
    if (!fs::exists(deb)) {
        const auto got = testsupport::run({"/usr/bin/env", "-C", work, "apt-get", "download", "-q", name + "=" + version});
        deb = work + "/" + name + "_" + fileVersion + "_" + arch + ".deb";
        if (got.status != 0 || !fs::exists(deb))
            throw std::runtime_error("apt-get download " + name + "=" + version + ": " + got.out);
    }
    for (const auto& step : {std::vector<std::string>{"/usr/bin/dpkg-deb", "-x", deb, work + "/files"},
             std::vector<std::string>{"/usr/bin/dpkg-deb", "-e", deb, work + "/files/DEBIAN"}}) {
        const auto r = testsupport::run(step);
        if (r.status != 0)
            throw std::runtime_error("dpkg-deb " + step[1] + " " + deb + ": " + r.out);
    }
    fs::rename(work + "/files", dir);
    fs::remove_all(work);
    return dir;
}

} // namespace stockpackage
