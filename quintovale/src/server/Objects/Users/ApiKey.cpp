/*
 * Ties JSON fields and APIKEYS columns to members through one rule table, and checks, stores and
 * deletes the rows. Constructors call declare() first, because reading a row or JSON relies on
 * those rules. save() looks for a name clash, then for a key clash if needsKeyCheck() asks for it,
 * and only then writes. In memory the key is plain text, in the table it is encrypted, and the
 * JSON output leaves it out. delayKeyCheck() touches no key object; it only runs a callback later
 * on the loop.
 */
#include "server/Objects/Users/ApiKey.h"

#include "server/Session/AuthSession.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/IpNetwork.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

namespace {

// The lookahead limits the length to 16 code points, and the group then admits letters, digits,
// punctuation, symbols and spaces. Combining marks may only follow a visible character, and they
// count towards the 16: an "e" with a separate accent uses two.
const char* const kApiKeyNamePattern = "(*UTF8)(?s)^(?=.{1,16}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kKeyPattern = "^[a-zA-Z0-9]{40}$";
const char* const kIpPattern = "^[a-zA-Z0-9.:]{2,45}(/\\d{1,3})?$";

} // namespace

void ApiKey::declare()
{
    // Each rule joins a JSON name, a column, a member and its setter, so a new field needs its
    // entry here. The range 0 to 15 for perms allows every combination of four permission bits.
    _rules = {
        {"name", TYPE_STRING, "AK_NAME", FLAG_REQUIRED, "Invalid name", &_name, &ApiKey::name,
         FormCheck::regex(kApiKeyNamePattern), {}},
        {"key", TYPE_STRING, "AK_KEY", FLAG_REQUIRED, "Invalid key", &_key, &ApiKey::key,
         FormCheck::regex(kKeyPattern), {}},
        {"perms", TYPE_UINT, "AK_CRUD", FLAG_REQUIRED, "Invalid permissions", &_perms, &ApiKey::perms,
         FormCheck::urange(0, 15), {}},
        {"ips", TYPE_STRING, "AK_IPS", FLAG_ARRAY, "Invalid IP address", &_ips, &ApiKey::ips,
         FormCheck::regex(kIpPattern), {}},
    };
}

ApiKey::ApiKey(DB::Connection& conn, unsigned int keyId, unsigned int userId, std::string language)
    : DbObject(_rules, language)
{
    declare();
    // With the user id in the condition, a key of another user is reported exactly like one that
    // does not exist.
    auto st = conn.prepare("SELECT * FROM APIKEYS WHERE AK_USERID=:1 AND AK_ID=:2");
    st->bindUInt32(&userId);
    st->bindUInt32(&keyId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(this->language, "apikey", keyId);
    init(row);
}

ApiKey::ApiKey(DB::Row* row, std::string language) : DbObject(_rules, language)
{
    declare();
    init(row);
}

ApiKey::ApiKey(const nlohmann::json& input, std::string language) : DbObject(_rules, language)
{
    declare();
    fromJson(input);
}

void ApiKey::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void ApiKey::init(DB::Row* row)
{
    _id = row->uint64("AK_ID");
    setValues(row, "");
    // The column holds encrypted text, while the key's rule and save() work on the plain form, so
    // the member must end up decrypted.
    if (!row->isNull("AK_KEY"))
        _key = Crypt::decrypt(row->string("AK_KEY"));
    if (!row->isNull("AK_LAST_TS"))
        _lastTs.set(row->datetime("AK_LAST_TS"));
    if (!row->isNull("AK_LAST_IP"))
        _lastIp = row->string("AK_LAST_IP");
}

bool ApiKey::ips(const std::vector<std::string>& v)
{
    if (!set("ips", {}, _ips, v))
        return false;
    // The canonical form, so that the session compares like with like.
    for (auto& entry : _ips) {
        try {
            if (entry.find('/') == std::string::npos) {
                entry = static_cast<std::string>(::IpAddress(entry));
            } else {
                IpNetwork network(entry);
                entry = static_cast<std::string>(network) + "/" + std::to_string(network.bitmask());
            }
        } catch (const std::exception&) {
            // An entry is assigned only after its conversion succeeded, so the message shows the
            // failing text unconverted. Entries before it have already been rewritten when the
            // exception leaves.
            setError("ips", std::vector<const char*>{}, std::string(tr("Invalid IP address:")) + " " + entry);
            throw InputException(errors);
        }
    }
    return true;
}

void ApiKey::save(DB::Connection& conn, AuthSession& session)
{
    uint32_t user = session.getUserId();
    const std::string& language = session.getLanguage();
    {
        std::string sql = "SELECT AK_ID FROM APIKEYS WHERE AK_USERID=:1 AND AK_NAME=:2";
        // An update leaves out the key's own row; otherwise saving without a new name would find
        // itself and report a clash. Names need to be unique per user only.
        if (_id)
            sql += " AND AK_ID <> :3";
        auto st = conn.prepare(sql.c_str());
        st->bindUInt32(&user);
        st->bindString(_name.c_str());
        if (_id)
            st->bindUInt64(&_id);
        st->execute();
        if (st->fetchRow()) {
            setError("name", std::vector<const char*>{}, I18n::gettext(language, "Name already in use"));
            throw InputException(errors);
        }
    }
    const std::string encrypted = Crypt::encrypt(_key);
    // This search has no user id, so a key held by another user is a clash too. Comparing
    // encrypted texts works because equal keys encrypt to equal text.
    if (needsKeyCheck()) {
        auto st = conn.prepare("SELECT AK_ID FROM APIKEYS WHERE AK_KEY=:1");
        st->bindString(encrypted.c_str());
        st->execute();
        if (st->fetchRow()) {
            setError("key", std::vector<const char*>{}, I18n::gettext(language, "Key already in use"));
            throw InputException(errors);
        }
    }

    std::string joined;
    for (const auto& entry : _ips)
        joined += (joined.empty() ? "" : ",") + entry;
    // A key made without addresses has no whitelist at all (NULL), so that
    // it works from every address; an empty text would admit none.
    ExtraValues extra{{"AK_TYPE", 0},
                      {"AK_IPS", joined.empty() ? SqlFactory::Value(static_cast<const char*>(nullptr))
                                                : SqlFactory::Value(joined)},
                      {"AK_CREATED", Date()}};

    if (_id) {
        throwOnError();
        // AK_KEY is added only for a changed key, so renaming a key or changing its permissions
        // does not set that column from here.
        if (isModified("key"))
            extra["AK_KEY"] = encrypted;
        updateRecord(conn, "APIKEYS", "AK_ID", _id, extra, false);
        DB::logfCommitted(conn, Log::INFO, "API key '%s' updated (id=%lu).", _name.c_str(),
                  static_cast<unsigned long>(_id));
        return;
    }
    // The owner is set on insert alone. The id kept from addRecord() turns a later save() of this
    // object into an update.
    extra["AK_USERID"] = static_cast<unsigned int>(user);
    extra["AK_KEY"] = encrypted;
    _id = addRecord(conn, "APIKEYS", extra, true, false);
    DB::logfCommitted(conn, Log::INFO, "API key '%s' added (id=%lu).", _name.c_str(), static_cast<unsigned long>(_id));
}

void ApiKey::del(DB::Connection& conn, AuthSession& session)
{
    // Id 0 means the object has no row, either because it was never saved or because it was
    // deleted before.
    if (_id == 0)
        throw NotFoundException(session.getLanguage(), "apikey", _id);
    uint32_t user = session.getUserId();
    auto st = conn.prepare("DELETE FROM APIKEYS WHERE AK_ID=:1 AND AK_USERID=:2");
    st->bindUInt64(&_id);
    st->bindUInt32(&user);
    st->execute();
    DB::logfCommitted(conn, Log::INFO, "API key '%s' deleted (id=%lu).", _name.c_str(), static_cast<unsigned long>(_id));
    // Cleared after the log line, which still prints the id. From here a second del() throws, and
    // save() would insert a new row.
    _id = 0;
}

ApiKey::operator nlohmann::json() const
{
    // The base class builds its output from the rules, and the secret is one of them, so it has to
    // be taken out again here.
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out.erase("key");
    out["id"] = _id;
    // A key without a recorded use has no lastTs member at all, rather than an empty one; lastIp
    // follows the same pattern.
    if (!_lastTs.empty())
        out["lastTs"] = _lastTs.toIso8601();
    if (!_lastIp.empty())
        out["lastIp"] = _lastIp;
    return out;
}

void ApiKey::delayKeyCheck(EventLoop& loop, std::function<void()> resume, double seconds)
{
    // The timer cannot delete itself in its own callback: an async watcher
    // on the loop does it afterwards.
    struct Pending {
        std::function<void()> resume;
        EventWatcherTimer* timer = nullptr;
    };
    // Shared because both callbacks need it: the timer's callback to find resume, the async
    // watcher's to find the timer it deletes.
    auto pending = std::make_shared<Pending>();
    pending->resume = std::move(resume);
    EventLoop* loopPtr = &loop;
    // Armed only once the pointer is kept, so the callback always finds it.
    pending->timer = loop.watchTimer(
        seconds,
        [pending, loopPtr](int) {
            // The timer's deletion is requested before resume() runs, so it is already under way
            // should resume() throw. Moving the function into a local also releases whatever it
            // captured when this callback ends.
            auto resume = std::move(pending->resume);
            loopPtr->watchAsync([pending] { delete pending->timer; }, true)->trigger();
            resume();
        },
        false, false);
    pending->timer->start();
    // A loop already waiting for events may not notice a timer started from another thread until
    // something else wakes it.
    loop.wakeup();
}

ApiKey::ApiKey(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
