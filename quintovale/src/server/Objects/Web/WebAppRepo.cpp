// The repository update: every due source's document fetched, checked and
// merged into the catalogue tables.

#include "server/Objects/Web/WebApp.h"

#include "server/Objects/Core/QvDefaults.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Objects {

// Address under which a document or icon counts as the product's own repository, unless the
// setting "apps.repo.baseUrl" names another. Its exact form matters, because the text
// "/repo-v3.json" is appended to it and compared with the stored source addresses.
std::string WebApp::defaultBaseUrl = "https://apps.quintovale.net";
// CA set tried for addresses under the base address when "apps.repo.caFile" names none. If this
// default cannot be read, fetch goes on without setting a CA store; a file named in the settings
// must be readable or the fetch fails.
std::string WebApp::defaultCaFile = "/etc/quintovale/apprepo-ca.pem";
// Has to end in a slash, since checkIcon appends the icon's bare file name to it.
// prepareIconDirectory replaces the value and adds that slash itself.
std::string WebApp::iconDirectory = "/var/lib/quintovale/htdocs/";
// Upper limit for a source's document, 16777216 bytes. The whole body is held in memory and then
// parsed, so this also bounds what one source can make the process allocate for the raw text.
size_t WebApp::maxDocumentBytes = 16 * 1024 * 1024;
// Limit for one icon, 1048576 bytes. A larger one makes fetch throw, which ends the whole update
// of that source before anything is written to the tables.
size_t WebApp::maxIconBytes = 1024 * 1024;
// The document is an object of arrays of flat records: three levels; the
// rest is room for a record's own small values.
int WebApp::maxDocumentDepth = 8;
// Given to the HTTP client for each transfer separately, so a source with many new icons can take
// far longer than this in total.
long WebApp::transferSeconds = 10;

namespace apprepo {

using nlohmann::json;

// A repository's text as it may go into a log line.
std::string repoShown(const std::string& text)
{
    // Cut before it is escaped: at most 120 bytes of the text are shown, though the escapes can
    // make the result longer than that.
    return StringUtil::hexEscapeNonPrintable(text.substr(0, 120));
}

// A setting that is present but empty counts as not set and yields the fallback.
std::string setting(const char* key, const std::string& fallback)
{
    const char* v = QvDefaults::get(key, nullptr);
    // The pointer is tested before it is read, since get is handed nullptr as its own default and
    // may return it.
    return v && *v ? std::string(v) : fallback;
}

// Read anew on each call, so updateRepo and fetch each see the setting as it stands at that
// moment. The text is used as written, without trimming or normalising.
std::string baseUrl()
{
    return setting("apps.repo.baseUrl", WebApp::defaultBaseUrl);
}

// One finished HTTP answer, whatever its status. Callers compare the status with 200 themselves;
// only a refused address, an unreadable named CA set, an oversized body or a failed transfer
// arrives as an exception.
struct Fetched {
    int status = 0;
    std::string reason;
    std::string body;
};

// Runs one GET for a document or an icon, keeping at most limit bytes of the body. Every call uses
// a client of its own, so the CA store chosen for one address cannot carry over to the next.
Fetched fetch(const std::string& url, size_t limit)
{
    if (url.size() <= 8 || strncasecmp(url.c_str(), "https://", 8) != 0)
        throw std::runtime_error("Only https:// repository addresses are fetched: " + repoShown(url));
    HttpClient client;
    client.setUrl(url, Http::GET);
    client.setUserAgent("Quintovale 3.3.0");
    client.setTimeout(WebApp::transferSeconds);
    // A redirect could lead to another scheme or host, out of the trust
    // the source was given.
    client.setFollowRedirect(false);
    client.setProtocols("https");
    client.sslVerifyPeer(true);
    client.sslVerifyHost(true);
    client.sslVerifyStatus(false);
    // Only addresses under the base address are held to the dedicated CA set. Any other source
    // keeps the client's own CA store, as its certificate need not come from that CA.
    if (WebApp::underBase(url, baseUrl())) {
        const char* named = QvDefaults::get("apps.repo.caFile", nullptr);
        const std::string ca = named && *named ? std::string(named) : WebApp::defaultCaFile;
        if (access(ca.c_str(), R_OK) == 0)
            client.setCaStore(ca);
        else if (named && *named)
            // A CA set the administrator named and that is gone must not
            // widen the trust to every CA of the system.
            throw std::runtime_error("Repository CA set not readable: " + repoShown(ca));
    }
    // The limit is enforced while the body arrives. Crossing it ends the transfer with an
    // exception, and over() then tells this case from a network or TLS failure, which is passed on
    // unchanged.
    BoundedHttpResult result(limit);
    try {
        client.execute(&result);
    } catch (const std::exception&) {
        if (result.over())
            throw std::runtime_error("Answer of " + repoShown(url) + " larger than " + std::to_string(limit) + " bytes");
        throw;
    }
    // The order follows the fields of Fetched: status, reason, body. Reordering the fields would
    // break this brace initialisation.
    return {result.getStatus(), result.getStatusTxt(), result.getBody()};
}

// A file name the repository gives for a file of its directory.
bool plainFileName(const std::string& name)
{
    // Refusing a leading dot covers "." and ".." as well as hidden files, and refusing the slash
    // keeps the name inside the directory it is appended to. Names such as "shop.png" pass.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos)
        return false;
    // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, are not taken
    // for negative values below 0x20. They are accepted; control characters are not.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Accepts exactly 40 hexadecimal digits in either case. The text is stored as it came, without
// changing the case.
bool sha1Hex(const std::string& digest)
{
    if (digest.size() != 40)
        return false;
    for (unsigned char c : digest)
        if (!std::isxdigit(c))
            return false;
    return true;
}

// Lenient reading for values the catalogue can do without: a missing key, a null or a value of
// another type all become an empty string. optionalStrict throws on the latter two instead.
std::string optionalText(const json& record, const char* key)
{
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Present and not a string: the document's type error.
std::string optionalStrict(const json& record, const char* key)
{
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->get<std::string>();
}

// Has to run before a const record is read with operator[], because for a missing key that
// operator has no defined result on a const object. Presence is all it tests; a key holding null
// counts as present.
bool hasAll(const json& record, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        if (!record.contains(k))
            return false;
    return true;
}

// Current time in the form the date columns are bound with, from the same Date class that
// updateRepos uses for its cutoff.
DB_TIME now()
{
    return Date().toDbTime();
}

// One settings key of the table QUINTOVALE, created when missing.
void writeSetting(DB::Connection& conn, const char* key, const std::string& value)
{
    // The lookup decides between UPDATE and INSERT, and the inner block ends that statement before
    // the next one is prepared.
    bool found = false;
    {
        auto s = conn.prepare("SELECT QV_KEY FROM QUINTOVALE WHERE QV_KEY=:1");
        s->bindString(key);
        s->execute();
        found = s->fetchRow() != nullptr;
    }
    // Both texts take the value as :1 and the key as :2, so the same two binds serve either
    // statement. Keep that order when changing one of them.
    auto s = conn.prepare(found ? "UPDATE QUINTOVALE SET QV_VALUE=:1 WHERE QV_KEY=:2"
                                : "INSERT INTO QUINTOVALE (QV_VALUE, QV_KEY) VALUES (:1, :2)");
    s->bindString(value.c_str());
    s->bindString(key);
    s->execute();
}

// Points the source's row at the new address, so later passes no longer see the old one and do not
// migrate again. A row disabled in the meantime is left as it is.
void moveLegacySource(DB::Connection& conn, uint64_t sourceId, const std::string& current)
{
    auto s = conn.prepare("UPDATE APPREPOSOURCE SET AS_URL=:1 WHERE AS_ID=:2 AND AS_DISABLED=0");
    s->bindString(current.c_str());
    s->bindUInt64(&sourceId);
    s->execute();
}

// Why the document is refused before any record is read; empty when it is
// acceptable. A "version" that is no number throws.
std::string refusal(const json& doc)
{
    if (!doc.is_object() || !doc.contains("version"))
        return "version key not found in json";
    // The get on a non-number is made only for the type error it throws. That exception leaves
    // updateRepo altogether, unlike a returned text, which is logged there and still lets an old
    // source address be moved.
    const json& given = doc["version"];
    if (!given.is_number())
        (void)given.get<int64_t>();
    const std::optional<int64_t> version = JsonInput::integerWithin(given, INT64_MIN, INT64_MAX);
    if (!version)
        return "Invalid repository data - invalid/unsupported version (" + repoShown(given.dump()) + ")";
    // Version 1 is the only accepted layout. A document with version 2 is refused with "(2)" at
    // the end of the message, before its other keys are looked at.
    if (*version != 1) {
        char text[96];
        snprintf(text, sizeof text, "Invalid repository data - invalid/unsupported version (%li)",
                 static_cast<long>(*version));
        return text;
    }
    if (!doc.contains("repo") || !doc.contains("versions") || !doc.contains("texts"))
        return "missing json key 'repo', 'versions' or 'texts'";
    return {};
}

// What the tables hold of one source, read once before its records are
// applied and kept up to date by every write: a document of n records then
// costs n writes and three reads, not a lookup per record.
struct Known {
    // State of one catalogue entry: its APPREPO row, at most one APPVERSIONS row, and one APPTEXTS
    // row per language. The three revisions are independent, so a new text can be taken while the
    // application's version stays as it is.
    struct Entry {
        uint64_t arId = 0;
        int64_t arRev = 0;
        bool hasVersion = false;
        uint64_t avId = 0;
        int64_t avRev = 0;
        std::map<std::string, std::pair<uint64_t, int64_t>> texts; // lang -> AT_ID, AT_REV
    };
    // Keyed by the repository's own id, not by AR_ID. The "appid" of version and text records is
    // looked up here too, which translates it into the local AR_ID used as foreign key.
    std::map<uint64_t, Entry> entries; // AR_SOURCEID -> entry

    Known(DB::Connection& conn, uint64_t source)
    {
        {
            auto s = conn.prepare("SELECT AR_ID, AR_SOURCEID, AR_REV FROM APPREPO WHERE AR_REPOSOURCE=:1 AND "
                                  "AR_SOURCEID IS NOT NULL ORDER BY AR_ID");
            s->bindUInt64(&source);
            s->execute();
            while (DB::Row* row = s->fetchRow()) {
                Entry& e = entries[row->uint64("AR_SOURCEID")];
                // Should two rows share a source id, the one with the lowest AR_ID is kept,
                // because rows come in that order and an entry already filled is not overwritten.
                // Zero stands for a freshly created entry.
                if (e.arId == 0) {
                    e.arId = row->uint64("AR_ID");
                    e.arRev = row->int64("AR_REV");
                }
            }
        }
        {
            auto s = conn.prepare("SELECT AR_ID, AR_SOURCEID, AV_ID, AV_REV FROM APPREPO, APPVERSIONS WHERE "
                                  "AR_ID=AV_APPID AND AR_REPOSOURCE=:1 ORDER BY AV_ID");
            s->bindUInt64(&source);
            s->execute();
            while (DB::Row* row = s->fetchRow()) {
                auto it = entries.find(row->uint64("AR_SOURCEID"));
                // Rows of an application that lost to a lower AR_ID above are passed over, and of
                // several versions only the one with the lowest AV_ID is tracked and later
                // updated.
                if (it == entries.end() || it->second.arId != row->uint64("AR_ID") || it->second.hasVersion)
                    continue;
                it->second.hasVersion = true;
                it->second.avId = row->uint64("AV_ID");
                it->second.avRev = row->int64("AV_REV");
            }
        }
        auto s = conn.prepare("SELECT AR_ID, AR_SOURCEID, AT_ID, AT_REV, AT_LANG FROM APPREPO, APPTEXTS WHERE "
                              "AR_ID=AT_APPID AND AR_REPOSOURCE=:1 ORDER BY AT_ID");
        s->bindUInt64(&source);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            auto it = entries.find(row->uint64("AR_SOURCEID"));
            if (it == entries.end() || it->second.arId != row->uint64("AR_ID") || row->isNull("AT_LANG"))
                continue;
            // emplace leaves an existing language alone, so of several texts in one language the
            // one with the lowest AT_ID is kept.
            it->second.texts.emplace(row->string("AT_LANG"),
                                     std::make_pair(row->uint64("AT_ID"), row->int64("AT_REV")));
        }
    }
    // Returns a pointer into the map, or null for an unknown id. It stays valid while further
    // entries are added, since inserting into a std::map does not move its elements.
    Entry* find(uint64_t sourceId)
    {
        auto it = entries.find(sourceId);
        return it == entries.end() ? nullptr : &it->second;
    }
};

// Merges the "repo" records. A missing key or a bad icon name skips just that record, whereas a
// name or icon that is no string throws and ends the whole update before its commit. It must run
// before the version and text records, which are dropped unless their application is in known.
void applyRepoRecords(DB::Connection& conn, const json& records, uint64_t source, bool migrating,
                      std::set<uint64_t>& toDisable, Known& known)
{
    size_t position = 0;
    for (const json& r : records) {
        // Counted before any check, so the number in a warning is the record's place in the array
        // starting at 1, skipped ones included.
        ++position;
        if (!r.is_object())
            continue;
        if (!hasAll(r, {"id", "rev", "name", "icon"})) {
            Log::logf(Log::WARNING, 0, nullptr, 0,
                      "Missing json key \"id\", \"rev\", \"name\" or \"icon\" -> ignoring 'repo' entry %zu", position);
            continue;
        }
        uint64_t sourceId = JsonInput::integer<uint64_t>(r["id"]);
        int32_t rev = JsonInput::integer<int32_t>(r["rev"]);
        const std::string name = r["name"].get<std::string>();
        const std::string icon = r["icon"].get<std::string>();
        if (!plainFileName(icon)) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Invalid icon filename: %s", repoShown(icon).c_str());
            continue;
        }
        Known::Entry* entry = known.find(sourceId);
        // Normally a record is written only if its revision is higher: stored 4 and given 4
        // changes nothing. While migrating, the row is rewritten whatever its revision, as the two
        // repositories' numbers need not continue each other.
        if (entry && (entry->arRev < rev || migrating)) {
            auto s = conn.prepare("UPDATE APPREPO SET AR_REV=:1, AR_NAME=:2, AR_ICON=:3 WHERE AR_ID=:4");
            s->bindInt32(&rev);
            s->bindString(name.c_str());
            s->bindString(icon.c_str());
            s->bindUInt64(&entry->arId);
            s->execute();
            entry->arRev = rev;
        } else if (!entry) {
            auto s = conn.prepare("INSERT INTO APPREPO (AR_REV, AR_REPOSOURCE, AR_SOURCEID, AR_NAME, AR_ICON) VALUES "
                                  "(:1, :2, :3, :4, :5)");
            s->bindInt32(&rev);
            s->bindUInt64(&source);
            s->bindUInt64(&sourceId);
            s->bindString(name.c_str());
            s->bindString(icon.c_str());
            s->execute();
            // Records the new row at once, so that a second record with the same id is compared
            // with this revision rather than inserted again, and versions and texts for it find
            // their AR_ID.
            Known::Entry& made = known.entries[sourceId];
            made.arId = conn.lastInsertId();
            made.arRev = rev;
        }
        // An application the new document still lists is taken off the list to be disabled. One
        // inserted just now leaves entry null, but it cannot be on that list, which was read
        // before the records were applied.
        if (entry && migrating)
            toDisable.erase(entry->arId);
    }
}

// Values of one version record between readVersion and bindVersion. For the three version numbers,
// -1 means missing or not an integer; the optional requirement texts use the empty string for
// that.
struct VersionValues {
    int32_t rev = 0;
    std::string str, extra, instName, sha1, released, mysqlMin, mysqlMax, phpMin, phpMax;
    int64_t major = -1, minor = -1, patch = -1;
    int32_t instVersion = 0;
};

// Yields -1 for a missing key, a string, a fraction such as 2.0 or a number outside the int64
// range. A real -1 in the document cannot be told from these.
int64_t integerOr(const json& record, const char* key)
{
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer())
        return -1;
    return JsonInput::integerWithin(*it, INT64_MIN, INT64_MAX).value_or(-1);
}

// Binds by position for two statements. With appId the INSERT receives its 15 values, the id as
// :2; without it the UPDATE receives 14, and the caller then binds AV_ID as :15. A new column has
// to be added here and in both SQL texts at the same place.
void bindVersion(DB::Statement& s, VersionValues& v, uint64_t* appId)
{
    s.bindInt32(&v.rev);
    if (appId)
        s.bindUInt64(appId);
    s.bindString(v.str.c_str());
    s.bindInt64(&v.major);
    // A missing minor or patch number is passed as a null pointer rather than as -1. The major
    // number is bound as a value in every case.
    s.bindInt64(v.minor == -1 ? nullptr : &v.minor);
    s.bindInt64(v.patch == -1 ? nullptr : &v.patch);
    s.bindString(v.extra.c_str());
    s.bindString(v.instName.c_str());
    s.bindString(v.sha1.c_str());
    s.bindInt32(&v.instVersion);
    s.bindString(v.released.c_str());
    s.bindString(v.mysqlMin.c_str());
    s.bindString(v.mysqlMax.c_str());
    s.bindString(v.phpMin.c_str());
    s.bindString(v.phpMax.c_str());
}

// A "versions" record's values; false (with its warning) for one skipped.
bool readVersion(const json& r, size_t position, VersionValues& v, uint64_t& appid)
{
    if (!hasAll(r, {"id", "rev", "appid", "version_str", "version_major", "inst_name", "inst_sha1", "inst_version",
                    "release_date"})) {
        Log::logf(Log::WARNING, 0, nullptr, 0,
                  "Missing json key \"id\", \"rev\", \"appid\", \"version_str\", \"version_major\", "
                  "\"version_minor\", \"version_patch\", \"inst_name\", \"inst_sha1\", \"inst_version\", "
                  "\"release_date\", \"rq_mysql_min\" or \"rq_php_min\" -> ignoring 'versions' entry %zu",
                  position);
        return false;
    }
    // The record's id is not stored. A value that is no number still raises the JSON type error
    // here, and with it ends the source's update.
    if (!r["id"].is_number())
        (void)r["id"].get<int64_t>();
    v.rev = JsonInput::integer<int32_t>(r["rev"]);
    appid = JsonInput::integer<uint64_t>(r["appid"]);
    v.str = r["version_str"].get<std::string>();
    v.major = integerOr(r, "version_major");
    v.minor = integerOr(r, "version_minor");
    v.patch = integerOr(r, "version_patch");
    // The extra part may be written as a number or a string: 2 and "2" both end up as the text
    // "2". Any other type throws.
    if (auto it = r.find("version_extra"); it != r.end())
        v.extra = it->is_number() ? it->dump() : it->get<std::string>();
    v.instName = r["inst_name"].get<std::string>();
    v.sha1 = r["inst_sha1"].get<std::string>();
    v.instVersion = JsonInput::integer<int32_t>(r["inst_version"]);
    v.released = r["release_date"].get<std::string>();
    v.mysqlMin = optionalText(r, "rq_mysql_min");
    v.mysqlMax = optionalText(r, "rq_mysql_max");
    v.phpMin = optionalText(r, "rq_php_min");
    v.phpMax = optionalText(r, "rq_php_max");
    // Installer versions up to 4 are taken. The record is skipped on its own, so the application
    // keeps the version stored earlier.
    if (v.instVersion > 4) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Incompatible installer version on entry %zu -> ignoring", position);
        return false;
    }
    // The installer's name becomes a file name on the agent and its
    // digest what the agent holds the download to.
    if (!plainFileName(v.instName) || !sha1Hex(v.sha1)) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Invalid installer name or SHA-1 on entry %zu -> ignoring", position);
        return false;
    }
    return true;
}

// Stores at most one version per application. With records of revisions 3, 5 and 4 for the same
// application and none stored, the first is inserted, the second updates that row and the third is
// ignored.
void applyVersionRecords(DB::Connection& conn, const json& records, Known& known)
{
    size_t position = 0;
    for (const json& r : records) {
        ++position;
        if (!r.is_object())
            continue;
        VersionValues v;
        uint64_t appid = 0;
        if (!readVersion(r, position, v, appid))
            continue;
        Known::Entry* entry = known.find(appid);
        // The application belongs to no row of this source, for example because its "repo" record
        // was skipped and it was not known before.
        if (!entry)
            continue;
        if (!entry->hasVersion) {
            auto s = conn.prepare(
                "INSERT INTO APPVERSIONS (AV_REV, AV_APPID, AV_VERSION_STR, AV_VERSION_MAJOR, AV_VERSION_MINOR, "
                "AV_VERSION_PATCH, AV_VERSION_EXTRA, AV_INST_NAME, AV_INST_SHA1, AV_INST_VERSION, AV_RELEASEDATE, "
                "AV_RQ_MYSQL_MIN, AV_RQ_MYSQL_MAX, AV_RQ_PHP_MIN, AV_RQ_PHP_MAX) VALUES (:1, :2, :3, :4, :5, :6, :7, "
                ":8, :9, :10, :11, :12, :13, :14, :15)");
            bindVersion(*s, v, &entry->arId);
            s->execute();
            entry->hasVersion = true;
            entry->avId = conn.lastInsertId();
            entry->avRev = v.rev;
        } else if (entry->avRev < v.rev) {
            auto s = conn.prepare(
                "UPDATE APPVERSIONS SET AV_REV=:1, AV_VERSION_STR=:2, AV_VERSION_MAJOR=:3, AV_VERSION_MINOR=:4, "
                "AV_VERSION_PATCH=:5, AV_VERSION_EXTRA=:6, AV_INST_NAME=:7, AV_INST_SHA1=:8, AV_INST_VERSION=:9, "
                "AV_RELEASEDATE=:10, AV_RQ_MYSQL_MIN=:11, AV_RQ_MYSQL_MAX=:12, AV_RQ_PHP_MIN=:13, AV_RQ_PHP_MAX=:14 "
                "WHERE AV_ID=:15");
            bindVersion(*s, v, nullptr);
            s->bindUInt64(&entry->avId);
            s->execute();
            entry->avRev = v.rev;
        }
    }
}

// Applies the texts by application and language, each pair with its own revision. As with the
// other records, missing keys skip one record, while a wrong type ends the whole update.
void applyTextRecords(DB::Connection& conn, const json& records, Known& known)
{
    size_t position = 0;
    for (const json& r : records) {
        ++position;
        if (!r.is_object())
            continue;
        if (!hasAll(r, {"rev", "appid", "lang", "title"})) {
            Log::logf(Log::WARNING, 0, nullptr, 0,
                      "Missing json key \"rev\", \"appid\", \"lang\" or \"title\" -> ignoring 'texts' entry %zu",
                      position);
            continue;
        }
        int32_t rev = JsonInput::integer<int32_t>(r["rev"]);
        uint64_t appid = JsonInput::integer<uint64_t>(r["appid"]);
        const std::string lang = r["lang"].get<std::string>();
        const std::string title = r["title"].get<std::string>();
        const std::string shortText = optionalStrict(r, "desc_short");
        const std::string longText = optionalStrict(r, "desc_long");
        const std::string vendor = optionalStrict(r, "vendor_url");
        // Looked up only after all values are read, so a record with a wrongly typed value throws
        // even if its application is unknown.
        Known::Entry* entry = known.find(appid);
        if (!entry)
            continue;
        auto text = entry->texts.find(lang);
        if (text == entry->texts.end()) {
            auto s = conn.prepare("INSERT INTO APPTEXTS (AT_REV, AT_APPID, AT_LANG, AT_TITLE, AT_DESC_SHORT, "
                                  "AT_DESC_LONG, AT_VENDOR_URL) VALUES (:1, :2, :3, :4, :5, :6, :7)");
            s->bindInt32(&rev);
            s->bindUInt64(&entry->arId);
            s->bindString(lang.c_str());
            s->bindString(title.c_str());
            s->bindString(shortText.c_str());
            s->bindString(longText.c_str());
            s->bindString(vendor.c_str());
            s->execute();
            // Remembers the new row's id and revision, so a later record for the same language
            // becomes an update if its revision is higher, or is ignored, but is not inserted
            // twice.
            entry->texts.emplace(lang, std::make_pair(conn.lastInsertId(), static_cast<int64_t>(rev)));
        } else if (text->second.second < rev) {
            auto s = conn.prepare("UPDATE APPTEXTS SET AT_REV=:1, AT_TITLE=:2, AT_DESC_SHORT=:3, AT_DESC_LONG=:4, "
                                  "AT_VENDOR_URL=:5 WHERE AT_ID=:6");
            s->bindInt32(&rev);
            s->bindString(title.c_str());
            s->bindString(shortText.c_str());
            s->bindString(longText.c_str());
            s->bindString(vendor.c_str());
            s->bindUInt64(&text->second.first);
            s->execute();
            text->second.second = rev;
        }
    }
}

// Stores the product release the repository announces. updateRepo calls this only for documents
// under the base address, so other sources cannot set these values. A missing text or a number of
// 0 or less leaves all three settings untouched.
void applyProductVersion(DB::Connection& conn, const json& doc)
{
    auto it = doc.find("quintovale");
    if (it == doc.end() || !it->is_object())
        return;
    const std::string version = it->contains("version") ? (*it)["version"].get<std::string>() : std::string();
    const int64_t number = it->contains("int") ? JsonInput::integer<int64_t>((*it)["int"]) : 0;
    if (version.empty() || number <= 0)
        return;
    writeSetting(conn, "avail_version_str", version);
    writeSetting(conn, "avail_version_int", std::to_string(number));
    writeSetting(conn, "avail_version_checked", std::to_string(static_cast<unsigned long>(time(nullptr))));
}

// The icons of the records the update will take, each once, in order.
std::vector<std::string> iconsOf(const json& records)
{
    // The result keeps the document's order while the set filters repeats, so an icon shared by
    // several applications is checked once. The conditions mirror the skips in applyRepoRecords,
    // so no icon is fetched for a record that lacks a key.
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (!records.is_array())
        return out;
    for (const json& r : records) {
        if (!r.is_object() || !hasAll(r, {"id", "rev", "name", "icon"}) || !r["icon"].is_string())
            continue;
        const std::string icon = r["icon"].get<std::string>();
        if (plainFileName(icon) && seen.insert(icon).second)
            out.push_back(icon);
    }
    return out;
}

} // namespace apprepo
using namespace apprepo;

// Tells whether url lies at or below base, by comparing parsed parts rather than text. It decides
// both which CA set fetch uses and whether a document may announce a product version, so any form
// it cannot parse counts as not below.
bool WebApp::underBase(const std::string& url, const std::string& base)
{
    struct Parts {
        std::string scheme, host, port, path;
    };
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // scheme "://" host [":" port] [path]; the path ends at "?" or "#".
    auto parse = [&lower](const std::string& text, Parts& p) {
        const size_t sep = text.find("://");
        if (sep == std::string::npos || sep == 0)
            return false;
        p.scheme = lower(text.substr(0, sep));
        const size_t hostStart = sep + 3;
        size_t hostEnd = text.find_first_of("/?#", hostStart);
        if (hostEnd == std::string::npos)
            hostEnd = text.size();
        const std::string authority = text.substr(hostStart, hostEnd - hostStart);
        // Credentials or anything but a host name, an IPv6 literal and a
        // port make the address read as another host's elsewhere.
        for (unsigned char c : authority)
            if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
                return false;
        size_t colon = authority.rfind(':');
        // A colon followed by a closing bracket belongs to an IPv6 literal and is no port
        // separator. "[::1]" thus has no port, while "[::1]:8443" splits into host "[::1]" and
        // port "8443".
        if (colon != std::string::npos && authority.find(']', colon) != std::string::npos)
            colon = std::string::npos;
        p.host = lower(authority.substr(0, colon));
        p.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
        if (p.host.empty())
            return false;
        for (unsigned char c : p.port)
            if (!std::isdigit(c))
                return false;
        if (p.port.empty())
            p.port = p.scheme == "https" ? "443" : p.scheme == "http" ? "80" : "";
        while (p.port.size() > 1 && p.port[0] == '0')
            p.port.erase(0, 1);
        const size_t pathEnd = text.find_first_of("?#", hostEnd);
        p.path = text.substr(hostEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - hostEnd);
        if (p.path.empty())
            p.path = "/";
        return true;
    };
    Parts a, b;
    if (!parse(url, a) || !parse(base, b))
        return false;
    if (a.scheme != b.scheme || a.host != b.host || a.port != b.port)
        return false;
    // A dot segment would be resolved by the server into another
    // directory than the one the text names.
    for (const std::string* path : {&a.path, &b.path})
        for (const char* dots : {"/./", "/../"})
            if ((*path + "/").find(dots) != std::string::npos)
                return false;
    // Closing the base with a slash makes the comparison stop at whole segments: for "/qv" the
    // paths "/qv/a" and "/qv" match, "/qvx" does not.
    std::string root = b.path;
    if (root.back() != '/')
        root += '/';
    return a.path.compare(0, root.size(), root) == 0 || a.path + "/" == root;
}

// Sets iconDirectory and creates the directory if needed. Failure is only logged as a warning, so
// the caller goes on. The path is assigned once before the file system is touched, which leaves a
// usable value behind when a later step throws.
void WebApp::prepareIconDirectory(const std::string& configured, const std::string& base, const std::string& user,
                                  const std::string& group)
{
    std::string htdocs = configured.empty() || configured[0] == '/' || base.empty() ? configured
                                                                                    : base + "/" + configured;
    // With a trailing slash, parent_path would return the directory itself. The loop below would
    // then create it as a parent, the later mkdir would report it as existing, and its owner would
    // never be set.
    while (htdocs.size() > 1 && htdocs.back() == '/')
        htdocs.pop_back();
    iconDirectory = htdocs + "/";
    try {
        // A fresh host has no state directory yet, and the path cannot be
        // resolved before its parents exist: they are made root's and open
        // to pass through whatever the service's umask, since the service
        // user reaches its directory through them.
        std::vector<std::filesystem::path> missing;
        // Collects the missing parents from the innermost outwards; the next loop walks them in
        // reverse, because mkdir makes one level at a time. An existing directory ends the climb.
        for (auto p = std::filesystem::path(htdocs).parent_path();
             !p.empty() && p != p.root_path() && !std::filesystem::exists(p); p = p.parent_path())
            missing.push_back(p);
        for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
            if (::mkdir(p->c_str(), 0755) == 0) {
                // The mode given to mkdir is reduced by the umask, so it is set again explicitly.
                // A parent that someone else created in between (EEXIST) is not altered.
                if (::chmod(p->c_str(), 0755) != 0)
                    throw std::runtime_error(strerror(errno));
            } else if (errno != EEXIST) {
                throw std::runtime_error(strerror(errno));
            }
        }
        const bool made = ::mkdir(htdocs.c_str(), 0755) == 0;
        if (!made && errno != EEXIST)
            throw std::runtime_error(strerror(errno));
        // Resolved only now that the directory exists, replacing the provisional value from above.
        iconDirectory = FileUtil::absName(configured, base) + "/";
        // An existing directory keeps the owner its installation gave it.
        if (made && ::geteuid() == 0) {
            const uid_t uid = std::get<0>(::Util::getpwnam(user));
            const gid_t gid = ::Util::getgrnam(group);
            if (::chown(htdocs.c_str(), uid, gid) != 0)
                throw std::runtime_error(strerror(errno));
        }
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Cannot prepare the application icon directory '%s': %s",
                  apprepo::repoShown(htdocs).c_str(), e.what());
    }
}

// Fetches an icon only if no non-empty file of that name exists; a stored icon is therefore not
// refreshed when the repository changes it under the same name. An HTTP error is logged and the
// update continues without the icon, whereas transfer and write failures throw.
void WebApp::checkIcon(const std::string& repoUrl, const std::string& icon)
{
    const std::string path = iconDirectory + icon;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return;
    const size_t slash = repoUrl.rfind('/');
    // The icon lies beside the document: for ".../qv3/repo-v3.json" and "shop.png" the address is
    // ".../qv3/shop.png".
    const std::string url = (slash == std::string::npos ? repoUrl + "/" : repoUrl.substr(0, slash + 1)) + icon;
    const Fetched got = fetch(url, maxIconBytes);
    if (got.status != 200) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to download icon '%s'. Http error: %d: %s", repoShown(url).c_str(),
                  got.status, repoShown(got.reason).c_str());
        return;
    }
    // Written beside its place and renamed: a reader never sees half an
    // icon, and a full disk leaves no truncated one behind.
    const std::string staged = path + ".new";
    auto failed = [&path](int err) {
        return std::runtime_error("Failed to write icon '" + path + "': " + strerror(err));
    };
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        if (!out)
            throw failed(errno);
        out.write(got.body.data(), static_cast<std::streamsize>(got.body.size()));
        // Closed before the test because buffered bytes may reach the disk only now, and a full
        // disk would show up only here. errno is saved first, as unlink may change it.
        out.close();
        if (!out) {
            const int err = errno;
            unlink(staged.c_str());
            throw failed(err);
        }
    }
    if (rename(staged.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(staged.c_str());
        throw failed(err);
    }
}

// Updates one source: fetch, check, icons, then a single transaction for the table writes. An
// exception on the way leaves before the commit and before AS_UPDATED is stamped, so the source
// stays due for the next pass.
void WebApp::updateRepo(const ConnectionSource& take, std::string url, unsigned long sourceId)
{
    const std::string base = baseUrl();
    const std::string legacy = base + "/repo-v3.json";
    bool migrating = false;
    // A source still at the old address is read from the new one and migrated: its address is
    // moved, its known applications are rewritten, and those the new document no longer lists are
    // disabled.
    if (url == legacy) {
        url = base + "/qv3/repo-v3.json";
        migrating = true;
    }
    uint64_t source = sourceId;
    Log::log(Log::INFO, 0, nullptr, 0, "Updating repo: " + repoShown(url));
    // Everything from the network comes first, with no connection held: a
    // slow repository would otherwise keep the writer from every request
    // (on SQLite there is one) for as long as its answers take. The
    // transaction below holds only the writes.
    const Fetched got = fetch(url, maxDocumentBytes);
    // Redirects are not followed, so a 301 ends here as an error too.
    if (got.status != 200) {
        char text[64];
        snprintf(text, sizeof text, "Http error: %d: ", got.status);
        throw std::runtime_error(text + repoShown(got.reason));
    }
    json doc;
    std::string refused;
    try {
        doc = JsonInput::parse(got.body, maxDocumentDepth);
    } catch (const JsonInput::Error&) {
        refused = "Failed to parse returned json string";
    }
    if (refused.empty())
        refused = refusal(doc);
    if (!refused.empty()) {
        Log::log(Log::ERR, 0, nullptr, 0, refused);
        // The new address did answer, so the move is kept in a transaction of its own even though
        // its document is refused. AS_UPDATED is not stamped, and the next pass tries again.
        if (migrating) {
            DB::Connection conn = take();
            DB::Transaction tx(conn);
            moveLegacySource(conn, source, url);
            tx.commit();
        }
        return;
    }
    // Done before a connection is taken, as this may wait on the network once per icon.
    for (const std::string& icon : iconsOf(doc["repo"]))
        checkIcon(url, icon);

    DB::Connection conn = take();
    DB::Transaction tx(conn);
    std::set<uint64_t> toDisable;
    if (migrating) {
        moveLegacySource(conn, source, url);
        // Collects the source's enabled applications before any record is applied. Those still in
        // the set after applyRepoRecords were not taken from the new document and are disabled
        // further down.
        auto s = conn.prepare("SELECT AR_ID FROM APPREPO WHERE AR_REPOSOURCE=:1 AND AR_DISABLED=0");
        s->bindUInt64(&source);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            toDisable.insert(row->uint64("AR_ID"));
    }
    Known known(conn, source);
    applyRepoRecords(conn, doc["repo"], source, migrating, toDisable, known);
    applyVersionRecords(conn, doc["versions"], known);
    applyTextRecords(conn, doc["texts"], known);
    {
        // Stamped in the same transaction as the records, so a source counts as updated only
        // together with its data.
        DB_TIME stamp = now();
        auto s = conn.prepare("UPDATE APPREPOSOURCE SET AS_UPDATED=:1 WHERE AS_ID=:2");
        s->bindDateTime(&stamp);
        s->bindUInt64(&source);
        s->execute();
    }
    if (underBase(url, base))
        applyProductVersion(conn, doc);
    for (uint64_t id : toDisable) {
        std::string name;
        {
            auto s = conn.prepare("SELECT AR_NAME FROM APPREPO WHERE AR_ID=:1");
            s->bindUInt64(&id);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                continue;
            name = row->isNull("AR_NAME") ? "" : row->string("AR_NAME");
        }
        Log::logf(Log::INFO, 0, nullptr, 0, "Disabling app '%s' from old AppInstaller repository", repoShown(name).c_str());
        auto s = conn.prepare("UPDATE APPREPO SET AR_DISABLED=1 WHERE AR_ID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    tx.commit();
}

// Runs the pass on the caller's connection: each time one is asked for, a copy of that connection
// object is returned instead of a new one from the pool.
void WebApp::updateRepos(DB::Connection& conn)
{
    updateRepos([&conn] { return conn; });
}

void WebApp::updateRepos()
{
    // A job of its own, with nobody above it to catch: a database that is
    // away ends this pass, and the next one tries again.
    try {
        updateRepos([] { return DbPool::getConnection(); });
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to update webapp repos: %s", e.what());
    }
}

// Works through the due sources in ascending AS_ID. A failing source is logged and the pass goes
// on with the next. Errors from taking a connection or from the query itself lie outside that
// catch and reach the caller.
void WebApp::updateRepos(const ConnectionSource& take)
{
    Date cutoff;
    // A source is due 24 hours after its last successful update: stamped at 10:00, it is taken
    // again by a pass running at 10:00 the next day or later. One never updated, or still at the
    // old address, is due at once.
    cutoff.subtractHMS(24, 0, 0);
    const DB_TIME due = cutoff.toDbTime();
    const std::string legacy = baseUrl() + "/repo-v3.json";
    uint64_t last = 0;
    for (;;) {
        uint64_t id = 0;
        std::string url;
        {
            // The block gives the connection back before updateRepo starts its downloads. That is
            // why the sources are read one by one instead of looping over an open result.
            DB::Connection conn = take();
            auto s = conn.prepare("SELECT AS_ID, AS_URL FROM APPREPOSOURCE WHERE AS_ID>:1 AND AS_DISABLED=0 AND "
                                  "(AS_UPDATED IS NULL OR AS_UPDATED<=:2 OR AS_URL=:3) ORDER BY AS_ID LIMIT 1");
            s->bindUInt64(&last);
            s->bindDateTime(&due);
            s->bindString(legacy.c_str());
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                return;
            id = row->uint64("AS_ID");
            url = row->isNull("AS_URL") ? "" : row->string("AS_URL");
        }
        // Advanced before the attempt. A source that fails remains due, and without this step the
        // same row would be selected again without end.
        last = id;
        try {
            updateRepo(take, url, static_cast<unsigned long>(id));
        } catch (const std::exception& e) {
            Log::log(Log::ERR, 0, nullptr, 0, "Failed to update webapp repo: " + repoShown(url));
            Log::logf(Log::ERR, 0, nullptr, 0, "Err: %s", repoShown(e.what()).c_str());
        }
    }
}

} // namespace Objects
