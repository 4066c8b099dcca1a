#pragma once
// Small pieces that many tests share. Free of GoogleTest, so that the helper
// programs the tests start may use them too.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with its
// contents when the test is over.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvtest")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
        _path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string _path;
};

// The whole file as bytes; empty when it cannot be read, which the callers'
// comparisons then report.
inline std::string readFile(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof(buf))) > 0 || (r < 0 && errno == EINTR))
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
    ::close(fd);
    return out;
}

// The message of what f throws, so that a test can compare it as text.
template <typename F>
std::string errorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace testsupport
