#pragma once
// The private MariaDB of a benchmark run, through the suite's fixture
// script: started when made, stopped when it goes, with what the fixture
// wrote of it (its socket, port, login and process) at hand.

#include "TestSupport.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace benchdb {

class MariaDb {
public:
    MariaDb()
    {
        auto r = testsupport::run({"/usr/bin/python3", QV_MARIADB_FIXTURE, "start", QV_MARIADB_STATE_FILE});
        if (r.status != 0)
            throw std::runtime_error("mariadb_fixture.py start: " + r.out);
        // The fixture keeps it in the run's state directory when one is set.
        std::ifstream in(testsupport::fixtureStateFile(QV_MARIADB_STATE_FILE));
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~MariaDb() { testsupport::run({"/usr/bin/python3", QV_MARIADB_FIXTURE, "stop", QV_MARIADB_STATE_FILE}); }
    MariaDb(const MariaDb&) = delete;
    MariaDb& operator=(const MariaDb&) = delete;

    std::map<std::string, std::string> kv;
};

} // namespace benchdb
