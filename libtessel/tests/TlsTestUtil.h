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

using testsupport::run;
using testsupport::RunResult;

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
    Pki(const testsupport::TempDir& dir, const std::string& name) : _dir(dir), _name(name)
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
    const testsupport::TempDir& _dir;
    std::string _name;
    int _serial = 0;
};

} // namespace tlstest
