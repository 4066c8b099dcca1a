/*
 * Stores a contract's password-protected directories and the logins linked to them, and has the
 * web server configuration sent again after a change. Loading fills the fields from the PWPATHS
 * row and then _users from the link table. save() and remove() join or open a transaction, change
 * the rows, offer the send to the outbox and then commit. store() does the checking and writing:
 * it tests for path conflicts, adds or updates the row and then brings the links in line with
 * _users. That comparison depends on _users holding the full list, as the constructors that load
 * an existing directory leave it.
 */
#include "server/Objects/Web/PwDirectory.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Servers/AgentOutbox.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace Objects {

namespace {

// 1 to 250 printable characters, "\z" so that a final line feed does not
// slip through, no "..", quote or backslash, and no "${", which the web
// server would replace with a variable of its own even between quotes.
const char* const kPwPathPattern = "(*UTF8)(?s)^(?=.{1,250}\\z)(?!(?:.*/)?\\.\\.(?:/|\\z))(?!.*[\"\\\\])(?!.*\\$\\{)"
                                   "([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
// Differs from the path rule in its limit of 100 characters and in allowing "..", as a title names
// no directory. Quotes, backslashes, "${" and control characters are refused here too.
const char* const kPwTitlePattern =
    "(*UTF8)(?s)^(?=.{1,100}\\z)(?!.*[\"\\\\])(?!.*\\$\\{)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
// Applied to each entry of "users". It has to accept the same logins as the rule of PwUser, or a
// user could exist that no directory can list.
const char* const kPwLoginsPattern = "^[\\w.-]{1,40}\\z";

} // namespace

void PwDirectory::declare()
{
    // newPath and users have no column. store() writes the first into PP_PATH through the extra
    // values and the second as rows of PWPATHUSERS.
    _rules = {
        {"newPath", TYPE_STRING, nullptr, 0, "Invalid input", &_newPath, &PwDirectory::newPath,
         FormCheck::regex(kPwPathPattern), {}},
        {"path", TYPE_STRING, "PP_PATH", FLAG_REQUIRED, "Invalid input", &_path, &PwDirectory::path,
         FormCheck::regex(kPwPathPattern), {}},
        {"title", TYPE_STRING, "PP_TITLE", FLAG_REQUIRED, "Invalid input", &_title, &PwDirectory::title,
         FormCheck::regex(kPwTitlePattern), {}},
        {"users", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_ARRAY, "Invalid input", &_users, &PwDirectory::users,
         FormCheck::regex(kPwLoginsPattern), {}},
    };
}

bool PwDirectory::validPath(const std::string& path)
{
    // Only a whole ".." segment is refused: "a/../b", "a/.." and ".." fail, while "a..b" and "..a"
    // pass. An empty path fails the minimum length, and the length is counted in characters, not
    // bytes.
    return RegEx(kPwPathPattern).match(path);
}

void PwDirectory::load(DB::Row* row)
{
    // Sets what the row itself holds. The server is not part of it and comes from the Account, in
    // the constructors that are given one.
    setValues(row, "");
    _accountId = row->uint64("PP_CONTRACTID");
    _id = row->uint64("PP_ID");
}

void PwDirectory::readLinks(DB::Connection& db)
{
    uint64_t id = _id;
    // Cleared first, so that a second call replaces the list instead of doubling it.
    _users.clear();
    auto s = db.prepare("SELECT PU_LOGIN FROM PWPATHUSERS, PWUSERS WHERE PPU_USERID=PU_ID AND PPU_PATHID=:1 ORDER BY "
                        "PU_LOGIN");
    s->bindUInt64(&id);
    s->execute();
    while (DB::Row* r = s->fetchRow())
        if (!r->isNull("PU_LOGIN"))
            _users.emplace_back(r->string("PU_LOGIN"));
}

PwDirectory::PwDirectory(DB::Connection& db, const Account& account, const std::string& path, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    _serverId = account.getServerId();
    uint64_t contract = account.getId();
    {
        // The path is looked up within the contract, since two contracts may both protect a
        // directory of the same name.
        auto s = db.prepare("SELECT * FROM PWPATHS WHERE PP_CONTRACTID=:1 AND PP_PATH=:2");
        s->bindUInt64(&contract);
        s->bindString(path.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw NotFoundException(lang, "PwDirectory", path);
        load(row);
    }
    // The links after the row's statement is done: one statement at a time
    // on a connection.
    readLinks(db);
}

PwDirectory::PwDirectory(DB::Connection& db, DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
    readLinks(db);
}

PwDirectory::PwDirectory(const Account& account, const nlohmann::json& body, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    fromJson(body, 0, false);
    // The contract comes from the account and not from the body, so a request cannot choose
    // another one. _id stays 0, which makes store() add a row.
    _accountId = account.getId();
    _serverId = account.getServerId();
}

std::list<PwDirectory> PwDirectory::getList(DB::Connection& db, const Account& account, const std::string& lang)
{
    // The paths are collected before any directory is built, because each constructor runs two
    // statements of its own on this connection. For 3 paths that makes 1 + 2 * 3 = 7 statements.
    std::vector<std::string> paths;
    {
        uint64_t contract = account.getId();
        auto s = db.prepare("SELECT PP_PATH FROM PWPATHS WHERE PP_CONTRACTID=:1 ORDER BY PP_PATH");
        s->bindUInt64(&contract);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            paths.emplace_back(row->string("PP_PATH"));
    }
    // The rules of each object hold the addresses of its own fields. std::list builds an element
    // in place and does not move it when it grows or is returned, so those addresses stay valid; a
    // vector would relocate its elements.
    std::list<PwDirectory> out;
    for (const std::string& p : paths)
        out.emplace_back(db, account, p, lang);
    return out;
}

void PwDirectory::edit(const nlohmann::json& body)
{
    fromJson(body, JSON_PARTIAL, false);
}

namespace {

// Whether the contract protects that path already in another directory.
bool pwPathTaken(DB::Connection& db, uint64_t contract, const std::string& path, uint64_t self)
{
    // A self of 0 stands for a directory not yet stored, which has no row to leave out. The
    // shorter statement then has no third placeholder, so nothing is bound for it.
    auto s = db.prepare(self ? "SELECT PP_ID FROM PWPATHS WHERE PP_CONTRACTID=:1 AND PP_PATH=:2 AND PP_ID <> :3"
                             : "SELECT PP_ID FROM PWPATHS WHERE PP_CONTRACTID=:1 AND PP_PATH=:2");
    s->bindUInt64(&contract);
    s->bindString(path.c_str());
    if (self)
        s->bindUInt64(&self);
    s->execute();
    return s->fetchRow() != nullptr;
}

// Inserts without looking for an existing link. store() calls it for a login once, and on an edit
// only when the link is missing.
void pwLink(DB::Connection& db, uint64_t pathId, uint64_t userId)
{
    auto s = db.prepare("INSERT INTO PWPATHUSERS (PPU_PATHID, PPU_USERID) VALUES (:1, :2)");
    s->bindUInt64(&pathId);
    s->bindUInt64(&userId);
    s->execute();
}

} // namespace

void PwDirectory::sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const
{
    const uint64_t contract = _accountId;
    // The closure copies the two ids and does not hold this object, which may be gone by the time
    // it runs. It also uses the connection it is handed and not the caller's.
    AgentOutbox::offer(tx, db, _serverId, [serverId = _serverId, contract](Server&, DB::Connection& conn) {
        WebServerDocument::send(serverId, conn, contract, 0);
    });
}

void PwDirectory::save(DB::Connection& db, const UserInfo& user)
{
    // If store() throws, both the offer and the commit are skipped, so a refused change leads to
    // no send.
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(db, user);
    sendAfterCommit(tx, db);
    tx.commit();
}

void PwDirectory::store(DB::Connection& db, const UserInfo& user)
{
    // Errors found while the body was read end the call before any query. The second
    // throwOnError() below reports the path conflicts, after both path fields were checked, so one
    // answer can name both.
    throwOnError();
    ExtraValues extra;
    const char* const taken = "This directory is already password-protected";
    if (isModified("newPath")) {
        // A rename needs a stored row to work on; a new directory gives its place in "path".
        if (_id == 0)
            setError("newPath", std::vector<const char*>{}, tr("Value may only be set when editing existing object"));
        else if (pwPathTaken(db, _accountId, _newPath, _id))
            setError("newPath", std::vector<const char*>{}, tr(taken));
        else
            extra["PP_PATH"] = _newPath;
    }
    if (isModified("path") && pwPathTaken(db, _accountId, _path, _id))
        setError("path", std::vector<const char*>{}, tr(taken));
    throwOnError();

    // Each login once: the web server treats the links as a set.
    std::vector<std::string> logins;
    // The first occurrence is kept, so ["ann", "bob", "ann"] becomes ["ann", "bob"]. Without this
    // a new directory would insert the link for ann twice.
    for (const std::string& l : _users)
        if (std::find(logins.begin(), logins.end(), l) == logins.end())
            logins.push_back(l);

    if (_id == 0) {
        extra["PP_CONTRACTID"] = static_cast<unsigned long>(_accountId);
        // The row has to exist before the links, as each link stores its id.
        _id = addRecord(db, "PWPATHS", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "PasswdDirectory '%lu' successfully added.",
                  static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::PW_DIRECTORY_ADDED, DbLog::LEVEL_INFO, "Directory added", _title);
        for (const std::string& login : logins) {
            uint64_t contract = _accountId, userId = 0;
            {
                // Logins are unique only within a contract, so the contract is part of the
                // condition; otherwise a user of the same name elsewhere could be linked. The
                // block ends the statement before pwLink() prepares its own.
                auto s = db.prepare("SELECT PU_ID FROM PWUSERS WHERE PU_LOGIN=:1 and PU_CONTRACTID=:2");
                s->bindString(login.c_str());
                s->bindUInt64(&contract);
                s->execute();
                DB::Row* row = s->fetchRow();
                // An unknown login throws out of store(), so save() does not reach its commit for
                // the directory row added above.
                if (!row || row->isNull("PU_ID"))
                    throw NotFoundException(language, "PwUser", login + "/" + std::to_string(_accountId));
                userId = row->uint64("PU_ID");
            }
            pwLink(db, _id, userId);
        }
        return;
    }
    if (!modified.empty() || !extra.empty()) {
        // users and newPath have no column of their own.
        bool anyColumn = !extra.empty() || isModified("path") || isModified("title");
        if (anyColumn)
            updateRecord(db, "PWPATHS", "PP_ID", _id, extra, false);
    }
    // After a rename from "old" to "new" the object has to read "new" as well, since its JSON
    // output takes the path from this field.
    if (extra.count("PP_PATH"))
        _path = _newPath;
    DB::logfCommitted(db, Log::INFO, "PasswdDirectory '%lu' successfully edited.", static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::PW_DIRECTORY_EDITED, DbLog::LEVEL_INFO, "Directory edited", _title);
    struct Row {
        uint64_t user;
        std::string login;
        bool linked;
    };
    std::vector<Row> rows;
    {
        uint64_t id = _id, contract = _accountId;
        // The path id is tested in the join and not in the WHERE clause. Users without a link to
        // this directory therefore stay in the result with a NULL PPU_PATHID, and those are the
        // candidates for a new link.
        auto s = db.prepare("SELECT DISTINCT PU_ID, PU_LOGIN, PPU_PATHID FROM PWUSERS LEFT JOIN PWPATHUSERS ON "
                            "PPU_USERID=PU_ID AND PPU_PATHID=:1 WHERE PU_CONTRACTID=:2");
        s->bindUInt64(&id);
        s->bindUInt64(&contract);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (!row->isNull("PU_LOGIN"))
                rows.push_back({row->uint64("PU_ID"), row->string("PU_LOGIN"), !row->isNull("PPU_PATHID")});
    }
    // Writes only the differences. With ann linked, bob not linked and ["bob"] as the new list,
    // ann's link is deleted and bob's inserted; a login that is both listed and linked causes no
    // statement. The rows were collected beforehand, as this loop runs statements on the same
    // connection.
    for (const Row& r : rows) {
        const bool listed = std::find(logins.begin(), logins.end(), r.login) != logins.end();
        if (listed && !r.linked) {
            pwLink(db, _id, r.user);
        } else if (!listed && r.linked) {
            uint64_t id = _id, userId = r.user;
            auto s = db.prepare("DELETE FROM PWPATHUSERS WHERE PPU_PATHID=:1 AND PPU_USERID=:2");
            s->bindUInt64(&id);
            s->bindUInt64(&userId);
            s->execute();
        }
    }
}

void PwDirectory::remove(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    uint64_t id = _id;
    auto s = db.prepare("DELETE FROM PWPATHS WHERE PP_ID=:1");
    s->bindUInt64(&id);
    s->execute();
    // Ends the statement before the log calls and the outbox use the connection, in keeping with
    // one statement at a time.
    s.reset();
    DB::logfCommitted(db, Log::INFO, "PasswdDirectory '%lu' successfully removed.", static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::PW_DIRECTORY_DELETED, DbLog::LEVEL_INFO, "Directory deleted",
               _title);
    sendAfterCommit(tx, db);
    tx.commit();
}

PwDirectory::operator nlohmann::json() const
{
    // Starts from an empty object and adds only the fields that hold something, so a directory
    // without users has no "users" entry.
    nlohmann::json out = nlohmann::json::object();
    if (!_newPath.empty())
        out["newPath"] = _newPath;
    if (!_path.empty())
        out["path"] = _path;
    if (!_title.empty())
        out["title"] = _title;
    if (!_users.empty())
        out["users"] = _users;
    return out;
}

PwDirectory::PwDirectory(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
