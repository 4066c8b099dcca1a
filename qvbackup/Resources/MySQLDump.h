#pragma once
// Databases of a MySQL or MariaDB server: dumped one after another with
// mysqldump into a private working directory before a backup, or loaded with
// mysql from the restored dumps after a restore. Credentials reach the
// children only through option files of mode 0600 that live while their
// child runs; everything runs as the system user.

#include "Resources/Resource.h"

#include <memory>

#include <nlohmann/json.hpp>

namespace qvbackup {
class Process;
}

namespace Resources {

class MySQLDump : public Resource {
public:
    MySQLDump(const nlohmann::json& target, unsigned long id, std::string name, directions direction);
    ~MySQLDump() override;

    const std::string& prepare() override;
    void startProcess(std::function<void(bool, const std::list<std::string>&)> callback) override;
    void cleanup() override;
    const std::list<std::string>& getRestoreElements() override;

    void startNextDump();
    void startNextImport();

private:
    void startNext(bool import);
    void exitHandling(int code, int signal, bool import);
    void timeout();

    nlohmann::json databases;
    std::string tmpDir;
    uint64_t dbIndex = 0;
    std::unique_ptr<qvbackup::Process> process;
    int dumpFd = -1;
    std::list<std::string> dumpFiles;
    unsigned uid = 0;
    unsigned gid = 0;
    std::string iniFile;
    bool reported = false;
};

} // namespace Resources
