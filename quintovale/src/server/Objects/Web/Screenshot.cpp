/*
 * Stores, reads and clears away screenshot requests in SCREENSHOTS, along with the picture files
 * that fetched rows name. A request is built from a contract and inserted by save, whose new id is
 * what the fetch chain works with; the chain later marks the row fetched, or failed through
 * setError. Rows come back through load, which fills the object for the JSON output and for
 * deletion. Files live in the cache directory and rows hold just their bare names, so both
 * deletion paths unlink the file before they delete the row. The remaining static functions query
 * the table directly, on the connection they are given.
 */
#include "server/Objects/Web/Screenshot.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Util.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <tuple>
#include <cstring>
#include <map>
#include <unistd.h>

namespace Objects {

namespace {

// The JSON output looks statuses up with at(), which throws std::out_of_range for a number not
// listed here, so a new status needs its text in this map.
const std::map<uint32_t, std::string> kStatusText = {
    {Screenshot::kRequested, "none"}, {Screenshot::kFetched, "ok"}, {Screenshot::kFailed, "error"}};

constexpr const char* kJsonTime = "%Y-%m-%d %H:%M:%S";

// NULL columns and null pointers both become an empty string, because building a std::string from
// a null pointer is undefined.
std::string text(DB::Row* row, const char* column)
{
    if (row->isNull(column))
        return std::string();
    const char* v = row->string(column);
    return v ? v : "";
}

Date secondsAgo(unsigned long seconds)
{
    Date d;
    d.subtractHMS(0, 0, seconds);
    return d;
}

} // namespace

Screenshot::Screenshot(DB::Connection& db, const std::string& name, const UserInfo& caller)
    : _language(caller.getLanguage())
{
    // The right's values are bound first and the name last, because the name is placeholder :6 and
    // the permission set comes before it in the statement.
    SqlParts::ContractRight right(caller, Rights::HOSTING_CONTRACT.module(), Rights::HOSTING_CONTRACT.permission());
    // The join compares the picture's subdomain with the contract's current main domain, so after
    // a change of main domain the old host's pictures are no longer found here.
    const std::string sql = std::string("SELECT SCREENSHOTS.* FROM ") + SqlParts::contractPermissionSet() +
                            ", HOSTINGCONTRACTS, SCREENSHOTS WHERE PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND "
                            "S_SUBDOMAINID=HC_MAINDOMAIN AND S_FILENAME=:6 AND S_STATUS=1 AND S_DELETE=0";
    auto s = db.prepare(sql.c_str());
    right.bind(*s);
    s->bindString(name.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(_language, "Screenshot", name);
    load(row);
}

// The id stays 0 until save has inserted the row. A contract whose primary subdomain id is 0 can
// still be built here, but save then refuses it.
Screenshot::Screenshot(const Account& account, const UserInfo& caller)
    : _subdomainId(account.getPrimarySubdomainId())
    , _language(caller.getLanguage())
{
}

// The message language stays at its default "en", since a row carries none.
Screenshot::Screenshot(DB::Row* row)
{
    load(row);
}

// The row must supply every column read here, which is why the callers select the whole
// SCREENSHOTS row.
void Screenshot::load(DB::Row* row)
{
    _id = row->uint64("S_ID");
    _subdomainId = row->isNull("S_SUBDOMAINID") ? 0 : row->uint64("S_SUBDOMAINID");
    _fileName = text(row, "S_FILENAME");
    _deleted = row->uint64("S_DELETE") != 0;
    _created = Date(row->datetime("S_CREATED"));
    // _fetched holds a usable time only when this flag is set; otherwise it keeps its default
    // value.
    _hasFetched = !row->isNull("S_FETCHED");
    if (_hasFetched)
        _fetched = Date(row->datetime("S_FETCHED"));
    _status = row->uint32("S_STATUS");
    _message = text(row, "S_MESSAGE");
}

// Below base_path unless absolute; not resolved, since the directory may
// not be there yet.
std::string Screenshot::cacheDirectory()
{
    const std::string& path = (*cfg)["screenshot_cache_path"];
    if (!path.empty() && path.front() == '/')
        return path;
    // With base_path "/srv/panel" and a cache path of "cache/shots" the result is
    // "/srv/panel/cache/shots"; with an empty base_path it is "./cache/shots", relative to the
    // working directory.
    const std::string& base = (*cfg)["base_path"];
    return (base.empty() ? std::string(".") : base) + "/" + path;
}

void Screenshot::prepareCacheDirectory(const std::string& user, const std::string& group)
{
    // Declared outside the try so that the warning below can name the directory.
    std::string dir;
    try {
        dir = cacheDirectory();
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        // Changing the owner needs root; started as another user, the process leaves the directory
        // with the owner it has.
        if (::geteuid() == 0) {
            const uid_t uid = std::get<0>(Util::getpwnam(user));
            const gid_t gid = Util::getgrnam(group);
            if (::chown(dir.c_str(), uid, gid) != 0)
                throw std::runtime_error(std::strerror(errno));
        }
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Cannot prepare the screenshot directory '%s': %s", dir.c_str(),
                  e.what());
    }
}

// With an empty file name this yields the directory itself, so callers that unlink test the name
// first.
std::string Screenshot::filename() const
{
    return cacheDirectory() + "/" + _fileName;
}

void Screenshot::save(DB::Connection& db, const UserInfo&)
{
    if (_id != 0)
        throw basic_Object::ObjectExistsException(I18n::gettext(_language, "Value can't be modified"));
    if (_subdomainId == 0)
        throw basic_Object::InputException("Trying to add empty record");
    auto s = db.prepare("INSERT INTO SCREENSHOTS (S_SUBDOMAINID, S_CREATED) VALUES (:1, :2)");
    uint64_t subdomain = _subdomainId;
    const DB_TIME created = _created.toDbTime();
    s->bindUInt64(&subdomain);
    s->bindDateTime(&created);
    s->execute();
    // Read on the same connection right after the insert. The id set here also makes a second save
    // throw.
    _id = db.lastInsertId();
}

void Screenshot::remove(DB::Connection& db)
{
    if (_id == 0)
        throw basic_Object::NotFoundException(I18n::gettext(_language, "Object not found or not authorised for it"));
    // The file goes first: if unlinking fails, the row stays and still names the file.
    if (!_fileName.empty() && ::unlink(filename().c_str()) != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to delete cached screenshot '%s': %s", filename().c_str(),
                  std::strerror(errno));
        throw basic_Object::NotAvailableException(I18n::gettext(_language, "Failed to delete screenshot"));
    }
    auto s = db.prepare("DELETE FROM SCREENSHOTS WHERE S_ID=:1");
    uint64_t id = _id;
    s->bindUInt64(&id);
    s->execute();
    // Back to the unsaved state, so a second remove reports NotFoundException.
    _id = 0;
}

Screenshot::operator nlohmann::json() const
{
    nlohmann::json j{{"subdomainId", _subdomainId},
                     {"name", _fileName},
                     {"created", _created.format(kJsonTime)},
                     {"status", kStatusText.at(_status)}};
    if (_hasFetched)
        j["fetched"] = _fetched.format(kJsonTime);
    if (_status == kFailed && !_message.empty())
        j["message"] = _message;
    return j;
}

// Counts stored rows by following subdomain, domain and contract to the customer. With 9 rows in
// the last minute a request passes and becomes the tenth; the next is refused until one is older
// than 60 seconds. Called after save, it would count the new row too.
void Screenshot::checkRateLimit(DB::Connection& db, const UserInfo& caller)
{
    auto s = db.prepare("SELECT COUNT(*) AS ROWCOUNT FROM SCREENSHOTS, SUBDOMAINS, DOMAINS, HOSTINGCONTRACTS WHERE "
                        "S_SUBDOMAINID=SD_ID AND SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID AND HC_CUSTOMERID=:1 AND "
                        "S_CREATED>:2");
    uint32_t customer = caller.getCustomerId();
    const DB_TIME since = secondsAgo(60).toDbTime();
    s->bindUInt32(&customer);
    s->bindDateTime(&since);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("ROWCOUNT"))
        throw basic_Object::NotAvailableException(I18n::gettext(caller.getLanguage(), "Invalid database result"));
    if (row->uint64("ROWCOUNT") >= 10)
        throw basic_Object::ObjectExistsException(
            I18n::gettext(caller.getLanguage(), "Too many screenshots requested - please try again later."));
}

void Screenshot::cleanupExpired(DB::Connection& db)
{
    // Both limits are computed once and used by the SELECT and the DELETE, so the two apply the
    // same cut. The default of 86400 seconds keeps a fetched picture for one day.
    const DB_TIME expiry = secondsAgo(QvDefaults::getUInt32("webspace.screenshots.ttl", "86400")).toDbTime();
    const DB_TIME cutoff = secondsAgo(2 * 3600).toDbTime();
    // Every read of a contract asks: the write (a lock on SQLite) only when
    // a row is due.
    bool due = false;
    {
        auto s = db.prepare("SELECT * FROM SCREENSHOTS WHERE (S_STATUS=1 AND S_FETCHED<:1) OR (S_STATUS<>1 AND "
                            "S_CREATED<:2)");
        s->bindDateTime(&expiry);
        s->bindDateTime(&cutoff);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            due = true;
            if (row->int64("S_STATUS") != 1)
                continue;
            const Screenshot old(row);
            if (old._fileName.empty())
                continue;
            // A file already gone still lets the row go.
            if (::unlink(old.filename().c_str()) != 0) {
                // Saved at once, because building the log arguments may change errno.
                const int e = errno;
                Log::logf(Log::WARNING, 0, nullptr, 0, "Failed to delete expired screenshot '%s' from disk: %s",
                          old.filename().c_str(), std::strerror(e));
            }
        }
    }
    if (!due)
        return;
    auto d = db.prepare("DELETE FROM SCREENSHOTS WHERE (S_STATUS=1 AND S_FETCHED<:1) OR (S_STATUS<>1 AND "
                        "S_CREATED<:2)");
    d->bindDateTime(&expiry);
    d->bindDateTime(&cutoff);
    d->execute();
}

// Condition and limits must match those of cleanupExpired, or callers would sweep for nothing or
// miss due rows.
bool Screenshot::expiredDue(DB::Connection& db)
{
    const DB_TIME expiry = secondsAgo(QvDefaults::getUInt32("webspace.screenshots.ttl", "86400")).toDbTime();
    const DB_TIME cutoff = secondsAgo(2 * 3600).toDbTime();
    auto s = db.prepare("SELECT S_ID FROM SCREENSHOTS WHERE (S_STATUS=1 AND S_FETCHED<:1) OR (S_STATUS<>1 AND "
                        "S_CREATED<:2) LIMIT 1");
    s->bindDateTime(&expiry);
    s->bindDateTime(&cutoff);
    s->execute();
    return s->fetchRow() != nullptr;
}

void Screenshot::cleanupBySubdomainId(DB::Connection& db, uint64_t subdomainId)
{
    // Rows are collected first so that the SELECT is finished before remove runs its own DELETE.
    // Waiting requests are included; a render still under way then finds no row to update and
    // discards its picture. An exception from remove ends the loop with the later rows untouched.
    std::vector<Screenshot> found;
    {
        auto s = db.prepare("SELECT * FROM SCREENSHOTS WHERE S_SUBDOMAINID=:1");
        s->bindUInt64(&subdomainId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            found.emplace_back(row);
    }
    for (Screenshot& shot : found)
        shot.remove(db);
}

// The row is matched by id alone, so if it was removed meanwhile the update simply changes
// nothing.
void Screenshot::setError(DB::Connection& db, uint64_t id, const std::string& message)
{
    // The column holds 200 characters; the text is the panel's own.
    const std::string stored = message.substr(0, 200);
    auto s = db.prepare("UPDATE SCREENSHOTS SET S_STATUS=2, S_MESSAGE=:1 WHERE S_ID=:2");
    s->bindString(stored.c_str());
    s->bindUInt64(&id);
    s->execute();
}

nlohmann::json Screenshot::latestOf(DB::Connection& db, uint64_t contractId)
{
    auto s = db.prepare("SELECT S_FETCHED, S_FILENAME FROM HOSTINGCONTRACTS, SCREENSHOTS WHERE HC_ID=:1 AND "
                        "HC_MAINDOMAIN=S_SUBDOMAINID AND S_FILENAME IS NOT NULL AND S_STATUS=1 AND S_DELETE=0 "
                        "ORDER BY S_FETCHED DESC, S_ID DESC LIMIT 0,1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    // The nullptr becomes a JSON null.
    if (!row)
        return nullptr;
    // The time is ISO 8601 here, unlike the kJsonTime form of the object's own JSON.
    return {{"fetched", Date(row->datetime("S_FETCHED")).toIso8601()}, {"name", text(row, "S_FILENAME")}};
}

Screenshot::Shown Screenshot::shownBy(DB::Connection& db, uint64_t id)
{
    auto s = db.prepare("SELECT HC_ID, HC_NAME, S_STATUS, S_FILENAME, S_MESSAGE FROM SCREENSHOTS, HOSTINGCONTRACTS "
                        "WHERE S_ID=:1 AND S_STATUS IN (1, 2) AND S_DELETE=0 AND S_SUBDOMAINID=HC_MAINDOMAIN AND "
                        "HC_DELETED=0");
    s->bindUInt64(&id);
    s->execute();
    // The defaults are the answer for no match: contract 0, which also results when the host is no
    // longer the contract's main domain.
    Shown out;
    if (DB::Row* row = s->fetchRow()) {
        out.contract = row->uint64("HC_ID");
        out.account = text(row, "HC_NAME");
        out.status = static_cast<uint32_t>(row->uint64("S_STATUS"));
        out.file = text(row, "S_FILENAME");
        out.reason = text(row, "S_MESSAGE");
    }
    return out;
}

} // namespace Objects
