#pragma once
// A configuration in a temporary directory and the daemon started on it, as
// shared by the daemon and journal tests.
#include "LpTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace lptest {

// One message per line: "from=<account> size=<bytes>" counts as sent.
inline const char* kCountRule = "NEW: fSO from=(\\S+) size=(\\d+)()\n";

struct LpHome {
    testsupport::TempDir dir;
    std::string log = dir / "mail.log";
    std::string stats = dir / "smtp.stats";
    std::string status = dir / "qvlogparse.status";
    std::string pidFile = dir / "qvlogparse.pid";
    std::string conf = dir / "qvlogparse.conf";
    std::map<std::string, std::string> env;

    LpHome() { configure(log + "\nOUTPUT-FILE: " + stats + "\n" + kCountRule); }

    void configure(const std::string& blocks)
    {
        writeFile(conf, "!PID-FILE: " + pidFile + "\n!STATUS-FILE: " + status + "\n" + blocks);
    }

    // Started in the foreground and running its loop.
    std::unique_ptr<Daemon> start()
    {
        auto d = std::make_unique<Daemon>(std::vector<std::string>{QVLOGPARSE_BIN, "-d", "-c", conf}, env);
        EXPECT_TRUE(d->waitFor("Watching ")) << d->output();
        return d;
    }

    // Outbound counts per account of a statistics file; -1 for an account
    // that is missing. The file's header is checked on the way.
    static std::map<std::string, long> counts(const std::string& path)
    {
        std::map<std::string, long> out;
        std::istringstream in(testsupport::readFile(path));
        std::string line;
        bool first = true;
        while (std::getline(in, line)) {
            if (first) {
                first = false;
                if (line.rfind("# <account name>", 0) != 0)
                    return {};
                continue;
            }
            std::istringstream ls(line);
            std::string name;
            long inCount, inSize, outCount;
            ls >> name >> inCount >> inSize >> outCount;
            out[name] = outCount;
        }
        return out;
    }
    long count(const std::string& account) const { return count(stats, account); }
    static long count(const std::string& path, const std::string& account)
    {
        auto c = counts(path);
        auto it = c.find(account);
        return it == c.end() ? -1 : it->second;
    }

    static std::string lines(const std::string& account, int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += "postfix/smtp[1]: from=" + account + " size=10\n";
        return s;
    }
};

} // namespace lptest
