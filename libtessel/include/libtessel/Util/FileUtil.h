#pragma once
// Path helpers that turn configured or requested names into canonical
// absolute paths. No state; any thread may call them. Failures throw
// std::runtime_error and log nothing.

#include <string>

class Date;

class FileUtil {
public:
    // name made absolute (relative names are taken from base when base is not
    // empty) with its directory canonical; the last component need not exist.
    static std::string absName(const std::string& name, const std::string& base);

    // Canonical absolute path of an existing file or directory.
    static std::string realpath(const std::string& path);

    // Whether path, once resolved, lies inside the directory prefix, once
    // resolved: the guard of file managers and static file handlers. Only a
    // whole path component counts, so "/home/web1" does not hold
    // "/home/web10/x". On success the resolved path, which the caller must
    // use for the file operation, goes to *resolved when given.
    static bool checkPathPrefix(const std::string& prefix, const std::string& path, std::string* resolved);

    // Last modification time of the file, in UTC.
    static Date modified(const char* path);
};
