#pragma once
// Test-runner side of the daemon tests: everything that forks, detaches,
// switches users or sends signals runs in a helper executable, never in the
// test runner's own process. A run gets a fresh directory, the helper's
// scenario name and arguments, and comes back with the helper's wait status,
// its output and the facts its processes wrote.

#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace helper {

// A temporary directory that everyone may traverse (scenarios that run as
// nobody need to reach their files); removed with its contents.
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("qvdaemon") { ::chmod(path().c_str(), 0755); }
};

struct HelperResult {
    int status = -1;
    std::string out;
    std::string err;
    std::multimap<std::string, std::string> facts;
    std::vector<std::pair<std::string, std::string>> ordered;

    bool exited() const { return WIFEXITED(status); }
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int termSignal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

    bool has(const std::string& key) const { return facts.count(key) > 0; }
    std::string get(const std::string& key) const
    {
        auto it = facts.find(key);
        return it == facts.end() ? std::string("<missing " + key + ">") : it->second;
    }
    std::vector<std::string> all(const std::string& key) const
    {
        std::vector<std::string> v;
        for (const auto& f : ordered)
            if (f.first == key)
                v.push_back(f.second);
        return v;
    }
    // Position of the first fact with this key and value, -1 when absent.
    long indexOf(const std::string& key, const std::string& value) const
    {
        for (size_t i = 0; i < ordered.size(); ++i)
            if (ordered[i].first == key && ordered[i].second == value)
                return static_cast<long>(i);
        return -1;
    }
    std::string describe() const
    {
        std::string d = "status " + std::to_string(status) + "\n--- facts\n";
        for (const auto& f : ordered)
            d += f.first + "=" + f.second + "\n";
        d += "--- stdout\n" + out + "--- stderr\n" + err;
        return d;
    }
};

using testsupport::readFile;

using testsupport::thrown;

inline std::string unescape(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

// Runs `exe scenario dir args...` with stdout and stderr in files of dir and
// waits for it. env replaces the environment when given.
inline HelperResult runHelper(const std::string& exe, const std::string& scenario, const TempDir& dir,
    const std::vector<std::string>& args = {}, const std::vector<std::string>* env = nullptr)
{
    std::vector<std::string> argvStore = {exe, scenario, dir.path()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (env) {
        envStore = *env;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::string outPath = dir.file("helper.stdout");
    std::string errPath = dir.file("helper.stderr");

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0)
            ::_exit(120);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
        if (env)
            ::execve(exe.c_str(), argv.data(), envp.data());
        else
            ::execv(exe.c_str(), argv.data());
        ::_exit(121);
    }

    HelperResult r;
    while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    std::string facts = readFile(dir.file("facts"));
    size_t pos = 0;
    while (pos < facts.size()) {
        size_t nl = facts.find('\n', pos);
        if (nl == std::string::npos)
            nl = facts.size();
        std::string line = facts.substr(pos, nl - pos);
        pos = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = unescape(line.substr(eq + 1));
        r.facts.emplace(key, value);
        r.ordered.emplace_back(key, value);
    }
    return r;
}

} // namespace helper
