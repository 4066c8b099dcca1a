#pragma once
// Shared fixtures of the TLS, key and JOSE tests: a fresh temporary
// directory per test, child processes (the openssl command line, Python) run
// without a shell, and a small PKI made by the openssl command line.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tlstest {

// One temporary directory per test, named after these tests.
class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("qvtls") {}
};

using testsupport::readFile;

inline void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

struct RunResult {
    int status = -1;   // exit code, or -1 when the child did not exit normally
    std::string out;   // standard output and standard error together
};

// Runs a program with the given arguments (no shell), feeding `input` on its
// standard input.
inline RunResult run(const std::vector<std::string>& args, const std::string& input = "")
{
    int inPipe[2], outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        close(inPipe[0]);
        close(inPipe[1]);
        close(outPipe[0]);
        close(outPipe[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    // Inputs of these tests are far below the pipe buffer, so writing all of
    // it before reading cannot deadlock.
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(inPipe[1], input.data() + off, input.size() - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(inPipe[1]);
    RunResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(outPipe[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(outPipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs the openssl command line and fails the test when it does not succeed.
inline std::string openssl(std::initializer_list<std::string> args, const std::string& input = "")
{
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args);
    RunResult r = run(argv, input);
    EXPECT_EQ(r.status, 0) << "openssl failed:\n" << r.out;
    return r.out;
}

// A certification authority made by the openssl command line, which issues
// leaf certificates on P-256 keys.
class Pki {
public:
    Pki(const TempDir& dir, const std::string& name) : _dir(dir), _name(name)
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 keyPath(), "-out", certPath(), "-subj", "/CN=" + name, "-days", "2", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        openssl({"x509", "-in", certPath(), "-outform", "DER", "-out", derPath()});
    }

    std::string keyPath() const { return _dir / (_name + ".key"); }
    std::string certPath() const { return _dir / (_name + ".pem"); }
    std::string derPath() const { return _dir / (_name + ".der"); }
    std::string der() const { return readFile(derPath()); }

    // Issues a certificate for `cn`; returns the base path: base + ".key",
    // base + ".pem". `extra` are further -extfile lines.
    std::string issue(const std::string& cn, const std::string& extra = "")
    {
        std::string base = _dir / (_name + "-" + cn + "-" + std::to_string(++_serial));
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
        writeFile(base + ".ext", "subjectAltName=DNS:" + cn + "\nauthorityKeyIdentifier=keyid\n" + extra);
        openssl({"x509", "-req", "-in", base + ".csr", "-CA", certPath(), "-CAkey", keyPath(), "-set_serial",
                 std::to_string(1000 + _serial), "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
        return base;
    }

private:
    const TempDir& _dir;
    std::string _name;
    int _serial = 0;
};

} // namespace tlstest
