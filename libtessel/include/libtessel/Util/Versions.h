#pragma once
// Version facts of the core library and of the libraries under it, for the
// diagnostics command and crash reports. Where a library can tell, an entry
// shows both the version built against and the one loaded at run time, so
// that a mismatch between build and installation shows.

#include <map>
#include <string>

namespace libtessel {

class Versions {
public:
    static std::string getVersion();
    // Abbreviated source revision: eight lower-case hexadecimal digits.
    static std::string getCommitHash();
    // Library name to version text; a new map per call.
    static std::map<std::string, std::string> getLibVersions();
};

} // namespace libtessel
