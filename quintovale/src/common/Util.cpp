#include "common/Util.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UniqueFd.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace common {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err)
{
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One step down: the entry must be a real directory, not a link to one.
UniqueFd openDir(int parent, const std::string& name, const fs::path& shown)
{
    int fd = ::openat(parent, name.c_str(), kDirFlags);
    if (fd < 0)
        fail("mkdirRec: open", shown, errno);
    return UniqueFd(fd);
}

} // namespace

void Util::mkdirRec(const fs::path& base, const fs::path& target, fs::perms perms)
{
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0)
        return;

    for (const auto& part : target)
        if (part == "..")
            throw std::runtime_error("path contains ..");

    const fs::path canonBase = fs::canonical(base);

    // The deepest ancestor that exists, and the names below it that do not.
    fs::path ancestor = target;
    std::vector<std::string> missing;
    for (;;) {
        if (::lstat(ancestor.c_str(), &st) == 0)
            break;
        if (!ancestor.has_relative_path() || ancestor.filename().empty()) {
            ancestor = ancestor.parent_path();
            if (ancestor.empty())
                ancestor = ".";
            continue;
        }
        std::string name = ancestor.filename().string();
        if (name != ".")
            missing.push_back(name);
        ancestor = ancestor.parent_path();
        if (ancestor.empty())
            ancestor = ".";
    }
    std::reverse(missing.begin(), missing.end());
    const fs::path canonAncestor = fs::canonical(ancestor);

    // Whole components: /srv/www2 does not lie within /srv/www.
    auto b = canonBase.begin();
    auto a = canonAncestor.begin();
    for (; b != canonBase.end(); ++b, ++a)
        if (a == canonAncestor.end() || *a != *b)
            throw std::runtime_error("Path not within prefix!");

    // Down from the base again by descriptors: the ancestor was canonical a
    // moment ago, but a link swapped in since then must stop the walk too.
    UniqueFd dir(::open(canonBase.c_str(), kDirFlags));
    if (dir.fd < 0)
        fail("mkdirRec: open", canonBase, errno);
    fs::path shown = canonBase;
    for (; a != canonAncestor.end(); ++a) {
        shown /= *a;
        dir = openDir(dir.fd, a->string(), shown);
    }

    std::vector<UniqueFd> created;
    std::vector<fs::path> createdNames;
    for (const std::string& name : missing) {
        shown /= name;
        bool made = true;
        if (::mkdirat(dir.fd, name.c_str(), 0700) != 0) {
            if (errno != EEXIST)
                fail("mkdirRec: mkdir", shown, errno);
            made = false; // made by someone else meanwhile: not ours to change
        }
        UniqueFd next = openDir(dir.fd, name, shown);
        if (made) {
            int dup = ::fcntl(next.fd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0)
                fail("mkdirRec: dup", shown, errno);
            created.emplace_back(dup);
            createdNames.push_back(shown);
        }
        dir = std::move(next);
    }

    // Deepest first, so that a mode without search permission for the owner
    // does not block the steps below it.
    const mode_t mode = static_cast<mode_t>(perms) & 07777;
    for (size_t i = created.size(); i-- > 0;)
        if (::fchmod(created[i].fd, mode) != 0)
            fail("mkdirRec: chmod", createdNames[i], errno);
}

void Util::fillRandom(std::vector<unsigned char>& bytes)
{
    if (bytes.empty())
        return;
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
}

uint32_t Util::getRandom()
{
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void Util::gunzip(const std::string& data, int fd, size_t maxOut)
{
    size_t written = 0;
    z_stream strm{};
    if (inflateInit2(&strm, 31) != Z_OK)
        throw std::runtime_error("Can't decompress file");
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&strm};

    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    strm.avail_in = static_cast<uInt>(data.size());
    unsigned char buf[1024];
    do {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        int ret = inflate(&strm, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            throw std::runtime_error(StringUtil::sprintf("Error while decompressing file (%i)", ret));
        size_t have = sizeof buf - strm.avail_out;
        written += have;
        if (written > maxOut)
            throw std::runtime_error(StringUtil::sprintf("Decompressed data larger than %zu bytes", maxOut));
        size_t off = 0;
        while (off < have) {
            ssize_t w = ::write(fd, buf + off, have - off);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error(StringUtil::sprintf("Failed to write to destination fd: %s", strerror(errno)));
            }
            off += static_cast<size_t>(w);
        }
        if (ret == Z_STREAM_END)
            break;
    } while (strm.avail_out == 0);
}

bool Util::ionice(int level)
{
    constexpr int whoProcess = 1;
    const int value = (level >= 0 && level <= 7) ? 0x4000 + level : 0xe000;
    if (::syscall(SYS_ioprio_set, whoProcess, ::getpid(), value) != 0) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Error while setting ioprio values: %s", strerror(errno));
        return false;
    }
    return true;
}

void Util::SortUnique(std::vector<std::string>& list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

int Util::compareVersion(const std::string& a, const std::string& b)
{
    auto pa = StringUtil::split<std::vector<std::string>>(a, ".", true, false);
    auto pb = StringUtil::split<std::vector<std::string>>(b, ".", true, false);
    const size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, "0");
    pb.resize(n, "0");
    for (size_t i = 0; i < n; ++i) {
        int x = std::stoi(pa[i]);
        int y = std::stoi(pb[i]);
        if (x < y)
            return -1;
        if (x > y)
            return 1;
    }
    return 0;
}


std::string Util::pemCertificatesToDer(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        throw std::runtime_error("Can't open CA file '" + path + "': " + strerror(errno));
    std::string der;
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        unsigned char* buf = nullptr;
        int len = i2d_X509(cert, &buf);
        if (len > 0)
            der.append(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
        OPENSSL_free(buf);
        X509_free(cert);
    }
    // The end of the file is reported as an error of the last read.
    ERR_clear_error();
    fclose(f);
    if (der.empty())
        throw std::runtime_error("No CA certificate in '" + path + "'");
    return der;
}

} // namespace common
