#include "server/Rest/KeptAnswers.h"

#include "server/Objects/Users/ApiKeyUsage.h"
#include "server/Session/ApiSession.h"
#include "server/Session/RightsCache.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/db_driver.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Date.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

struct KeptAnswers::Kept {
    std::optional<DB::ChangeMark> mark;
    uint64_t connection, version, rights;
    time_t second;
    std::string text;
    // What the check left behind: the names the access log shows, and the
    // stored form of the key whose use is counted (none for a session).
    std::string userName, groupName;
    std::optional<std::string> storedKey;
};

namespace {

std::mutex gKeptMtx;
std::unordered_map<std::string, std::shared_ptr<const KeptAnswers::Kept>> gKept;

// Stands for the caller's session on an answer served again: the access
// log reads its names.
class KeptCaller : public Session {
public:
    KeptCaller(const Request& request, const std::string& user, const std::string& group)
        : Session(request), _user(user), _group(group)
    {
    }
    const std::string& getUserName() const override { return _user; }
    const std::string& getGroupName() const override { return _group; }

private:
    std::string _user, _group;
};

// Each field with its length first, so that no two requests make one key.
void addField(std::string& key, const std::string& value)
{
    key += std::to_string(value.size());
    key += ':';
    key += value;
}

std::optional<uint64_t> dataVersion(DB::Connection& db)
{
    // In a transaction it names the snapshot every later read of the
    // transaction sees; outside one, the last commit.
    auto s = db.prepare_passthrough("sqlite", "PRAGMA data_version", 0);
    s->execute();
    DB::Row* row = s->fetchRow();
    constexpr unsigned short kFirst = 0;
    if (!row || row->isNull(kFirst))
        return std::nullopt;
    return row->uint64(kFirst);
}

} // namespace

bool KeptAnswers::stamp(Ticket& t, DB::Connection& db)
{
    // Taken before anything of the answer is read: a kept right that
    // changes while it is made leaves the ticket's count behind.
    t.rights = RightsCache::changes();
    t.second = time(nullptr);
    t.connection = db.serial();
    t.version = 0;
    if (!db.readOnly() || std::strcmp(db.handle()->drv->key, "sqlite") != 0) {
        t.mark.reset();
        t.usable = false;
        return false;
    }
    // Begun (deferred), a transaction takes its snapshot at its first read:
    // a mark read before that is of the snapshot or an earlier commit, and
    // an answer kept under an earlier one is never asked for again.
    t.mark = DB::changeMark(db);
    if (t.mark) {
        t.usable = true;
        return true;
    }
    const std::optional<uint64_t> version = dataVersion(db);
    t.usable = version.has_value();
    t.version = version.value_or(0);
    return t.usable;
}

KeptAnswers::Ticket KeptAnswers::open(DB::Connection& db, const HttpRequest& request, const std::string& route)
{
    Ticket t;
    if (!stamp(t, db))
        return t;
    t.key.reserve(512);
    addField(t.key, route);
    addField(t.key, std::to_string(static_cast<int>(request.getMethod())) + " " + request.getRawUri() + " " +
                        std::to_string(static_cast<int>(request.getVersion())));
    addField(t.key, request.getPeerAddr());
    addField(t.key, std::to_string(request.getPeerUid()));
    addField(t.key, request.hasTls() ? "tls" : "plain");
    for (const auto& [name, value] : request.getHeaders()) {
        addField(t.key, name);
        addField(t.key, value);
    }
    const std::vector<unsigned char>& body = request.getData();
    addField(t.key, std::string(body.begin(), body.end()));
    addField(t.key, std::to_string(t.connection));
    return t;
}

std::shared_ptr<const KeptAnswers::Kept> KeptAnswers::find(const Ticket& ticket)
{
    if (!ticket.usable)
        return nullptr;
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard<std::mutex> lock(gKeptMtx);
        auto it = gKept.find(ticket.key);
        if (it == gKept.end())
            return nullptr;
        kept = it->second;
    }
    if (kept->connection != ticket.connection || kept->mark != ticket.mark || kept->version != ticket.version ||
        kept->second != ticket.second || kept->rights != ticket.rights)
        return nullptr;
    // The clock once more, after the look-up: the second the ticket was
    // opened in may have ended meanwhile.
    if (time(nullptr) != kept->second || RightsCache::changes() != kept->rights)
        return nullptr;
    return kept;
}

void KeptAnswers::serve(HttpRequest& request, const Kept& kept)
{
    if (kept.storedKey)
        ApiKeyUsage::record(*kept.storedKey, Date(), request.getPeerAddr());
    request.setSession(new KeptCaller(request, kept.userName, kept.groupName));
    HttpResponseJson response(request);
    response.add(new std::string(kept.text));
    request.answer(response);
}

void KeptAnswers::keep(const Ticket& ticket, const HttpRequest& request, const AuthSession& caller, std::string text)
{
    if (!ticket.usable || text.size() > kMaxText || time(nullptr) != ticket.second)
        return;
    auto kept = std::make_shared<Kept>();
    kept->mark = ticket.mark;
    kept->connection = ticket.connection;
    kept->version = ticket.version;
    kept->rights = ticket.rights;
    kept->second = ticket.second;
    kept->text = std::move(text);
    kept->userName = caller.getUserName();
    kept->groupName = caller.getGroupName();
    // The use a key's check counts, as the check stored it.
    if (dynamic_cast<const BearerSession*>(&caller)) {
        const std::string& header = request.getHeader("authorization");
        kept->storedKey = Crypt::encrypt(header.substr(7));
    }
    std::lock_guard<std::mutex> lock(gKeptMtx);
    if (gKept.size() >= kMaxEntries)
        gKept.clear();
    gKept[ticket.key] = std::move(kept);
}

void KeptAnswers::clear()
{
    std::lock_guard<std::mutex> lock(gKeptMtx);
    gKept.clear();
}
