#pragma once
// One backup run of the panel database: configuration, a free file name,
// the copy (SQLite online backup, or mysqldump with a private option file),
// optional compression, and clean-up.
//
// It never overwrites: a name is taken only when neither the plain nor the
// compressed file exists, and the file is then created exclusively. Files it
// created for a run that failed are removed by the destructor, and so is the
// option file holding the database password, on every path.

#include <memory>
#include <string>

class EventLoop;
namespace qvbackup {
class Process;
}

class QVDBBackup {
public:
    // Loads the configuration file named on the command line.
    QVDBBackup();
    ~QVDBBackup();
    QVDBBackup(const QVDBBackup&) = delete;
    QVDBBackup& operator=(const QVDBBackup&) = delete;

    void generateName(int n);
    void prepare();
    void runBackup();
    void createSqliteBackup();
    void createMySQLBackup();
    // The program's exit status: 0, or the foreground compressor's status.
    int compress();

    const std::string& dumpPath() const { return _dumpPath; }

private:
    std::string optionFileText() const;

    bool _incomplete = false;
    bool _created = false; // the dump file is ours to remove
    std::string _driver;
    std::string _dbName;
    std::string _dbHost;
    std::string _dbUser;
    std::string _dbPassword;
    std::string _dbOptions;
    std::string _dumpPath;
    std::string _iniPath;
    int _dumpFd = -1;
    std::unique_ptr<EventLoop> _loop;
    std::unique_ptr<qvbackup::Process> _process;
    std::string _error;
};
