/*
 * Reports the program's release, its commit hash and the versions of the libraries it uses. Five
 * of the libraries are shown with the version from their headers next to the one loaded at run
 * time, so that a mismatch can be seen. The runtime text of PCRE2 is trimmed first and cached.
 */
#include "libtessel/Util/Versions.h"

#include "libtessel/DB/db.h"
#include "tessel_revision.h"

#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <ev.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sqlite3.h>
#include <zlib.h>

#ifndef PCRE2_CODE_UNIT_WIDTH
// pcre2.h needs the width before it is included; 8 maps pcre2_config to the function for 8-bit
// code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace libtessel {

namespace {

// Two steps are needed: # does not expand its operand, so QV_STR2(PCRE2_MAJOR) alone would give
// the macro's name, not its number.
#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

std::string withRuntime(const char* built, const char* runtime)
{
    return std::string(built) + " (runtime: " + (runtime ? runtime : "") + ")";
}

// Asked once per process; PCRE2 appends its release date after a blank.
const std::string& pcreRuntimeVersion()
{
    static const std::string version = [] {
        // With a null buffer the call returns the length needed, terminating NUL included; a
        // negative return leaves the text empty.
        int need = pcre2_config(PCRE2_CONFIG_VERSION, nullptr);
        std::string text(need > 0 ? need : 0, '\0');
        if (need > 0)
            pcre2_config(PCRE2_CONFIG_VERSION, text.data());
        text.resize(strlen(text.c_str()));
        text.resize(std::min<size_t>(text.size(), 20));
        // Without a blank, find() gives npos and the whole text stays.
        return text.substr(0, text.find(' '));
    }();
    return version;
}

} // namespace

std::string Versions::getVersion()
{
    return TESSEL_RELEASE_VERSION;
}

std::string Versions::getCommitHash()
{
    return TESSEL_COMMIT_HASH;
}

std::map<std::string, std::string> Versions::getLibVersions()
{
    std::map<std::string, std::string> out;
    out["cURL"] = withRuntime(LIBCURL_VERSION, curl_version());
    out["libdb"] = db_lib_version();
    out["libev"] = std::to_string(ev_version_major()) + "." + std::to_string(ev_version_minor());
    out["zlib"] = withRuntime(ZLIB_VERSION, zlibVersion());
    out["OpenSSL"] = withRuntime(OPENSSL_VERSION_STR, OpenSSL_version(OPENSSL_VERSION_STRING));
    out["PCRE"] = withRuntime(QV_STR(PCRE2_MAJOR) "." QV_STR(PCRE2_MINOR), pcreRuntimeVersion().c_str());
    out["SQLite"] = withRuntime(SQLITE_VERSION, sqlite3_libversion());
    return out;
}

} // namespace libtessel
