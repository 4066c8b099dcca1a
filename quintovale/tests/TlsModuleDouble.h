#pragma once
// A certificate module program for the panel's TLS tests: a shell script
// "certwright.<name>" in a private module directory that records its
// arguments and its request, appends one line per run to a counter file,
// and answers what the test set (standard output, standard error, exit
// status, an optional delay). The panel starts it exactly as it starts the
// real module: fixed path below the module directory, empty environment.

#include "TestSupport.h"

#include "server/Certwright.h"

#include "libtessel/DB/DB.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

namespace tlstest {

class ModuleDouble {
public:
    explicit ModuleDouble(const std::string& name = "vevi") : _name(name)
    {
        Certwright::setModuleDirectory(_dir.path());
        answer(R"({"success": true})");
    }
    ~ModuleDouble() { Certwright::setModuleDirectory(""); }

    // The next runs answer this (also for another module name when given).
    void answer(const std::string& out, int status = 0, const std::string& err = "", double delay = 0,
                const std::string& name = "")
    {
        const std::string module = name.empty() ? _name : name;
        std::ofstream(_dir.file("out." + module)) << out;
        std::ofstream(_dir.file("err." + module)) << err;
        const std::string path = _dir.file("certwright." + module);
        std::ofstream script(path);
        script << "#!/bin/sh\n"
               << "echo \"$@\" > '" << _dir.file("args." + module) << "'\n"
               << "/bin/cat > '" << _dir.file("request." + module) << "'\n"
               << "echo run >> '" << _dir.file("runs." + module) << "'\n";
        if (delay > 0)
            script << "/bin/sleep " << delay << "\n";
        script << "/bin/cat '" << _dir.file("out." + module) << "'\n"
               << "/bin/cat '" << _dir.file("err." + module) << "' >&2\n"
               << "exit " << status << "\n";
        script.close();
        ::chmod(path.c_str(), 0755);
    }

    std::string request(const std::string& name = "") const { return testsupport::readFile(file("request.", name)); }
    std::string args(const std::string& name = "") const { return testsupport::readFile(file("args.", name)); }
    size_t runs(const std::string& name = "") const
    {
        const std::string text = testsupport::readFile(file("runs.", name));
        size_t n = 0;
        for (size_t at = 0; (at = text.find("run", at)) != std::string::npos; at += 3)
            ++n;
        return n;
    }
    std::string dir() const { return _dir.path(); }

private:
    std::string file(const char* what, const std::string& name) const
    {
        return _dir.file(what + (name.empty() ? _name : name));
    }

    std::string _name;
    testsupport::TempDir _dir{"qvtlsmod"};
};

// The product table and the certificates' product column belong to the
// products and certificates, which are built beside the accounts: an
// account's certificate count needs them. Made here only where the schema
// does not have them yet.
inline void ensureProductColumns(DB::Connection& conn)
{
    auto works = [&](const char* sql) {
        try {
            auto s = conn.prepare(sql);
            s->execute();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    if (!works("SELECT SPR_ID, SPR_ACCOUNTID FROM SSLPRODUCTS"))
        conn.exec("CREATE TABLE SSLPRODUCTS (SPR_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, "
                  "SPR_ACCOUNTID INTEGER UNSIGNED)");
    if (!works("SELECT SSL_PRODUCTID FROM SSLCERTS"))
        conn.exec("ALTER TABLE SSLCERTS ADD SSL_PRODUCTID INTEGER UNSIGNED");
}

} // namespace tlstest
