#pragma once
// The command line of qvdbbackup: options, then one backup path.

#include <string>

class Args {
public:
    Args() = delete;

    enum Result { Run = 0, Error = 1, Help = 2, Version = 3 };
    enum Compression { None = 0, Gzip = 1, Xz = 2 };

    // Errors are reported on standard error here.
    static int parse(int argc, char* const* argv);
    static void printHelp();

    static const std::string& getProgramName() { return _programName; }
    static const std::string& getBackupPath() { return _backupPath; }
    static const std::string& getQVConfigPath() { return _configPath; }
    static bool isBackground() { return _background; }
    static bool isNice() { return _nice; }
    static bool isSqliteOpenRw() { return _sqliteRw; }
    static int getCompression() { return _compression; }

    static constexpr const char* kDefaultConfig = "/etc/quintovale/quintovale.conf";

private:
    static int fail(const std::string& message);

    static std::string _programName;
    static std::string _backupPath;
    static std::string _configPath;
    static bool _background;
    static bool _nice;
    static bool _sqliteRw;
    static int _compression;
};
