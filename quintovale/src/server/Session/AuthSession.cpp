#include "server/Session/AuthSession.h"

#include "server/Session/ApiSession.h"
#include "server/Session/CliSession.h"
#include "server/Session/EffectiveRights.h"
#include "server/Session/RightsCache.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"


#include <memory>
#include <atomic>
#include <stdexcept>
#include <algorithm>
#include <system_error>
#include <typeinfo>

AuthSession::StorageMap AuthSession::_storage;
std::mutex AuthSession::_storageMtx;

namespace {

// The second half of a refusal that acting for a customer would lift.
const char kActForCustomer[] = "the right comes with a hosting contract that has it; to act for a customer, send "
                               "X-Customer-ID: <customer number> (its main user) or X-User-Name: <login>";

// The number of a session without a stored one (an API key's, per
// request): a key of the request storage only, never shown. Unique among
// the live ones (a wrap takes 2^31 requests) and in the upper half, apart
// from the stored sessions' ids, whose storage a shared number would mix
// and erase. A random draw cost the generator's lock and fork check on
// every request and could meet a stored id.
uint32_t drawnSessionNumber()
{
    static std::atomic<uint32_t> next{0};
    return 0x80000000u | (next.fetch_add(1, std::memory_order_relaxed) & 0x7fffffffu);
}

template <class S, class R>
AuthSession* heldOrMade(R& request)
{
    if (Session* held = request.getSession())
        return dynamic_cast<S*>(held);
    auto made = std::make_unique<S>(request);
    S* out = made.get();
    request.setSession(made.release());
    return out;
}

} // namespace

AuthSession::AuthSession(const Request& request) : AuthSession(request, SessionNumber::DRAWN)
{
}

AuthSession::AuthSession(const Request& request, SessionNumber number) : Session(request)
{
    _mainUser = 0;
    // A stored session sets its own number once it is loaded.
    _sessionNumber = number == SessionNumber::DRAWN ? drawnSessionNumber() : 0;
    _userLanguage = Session::getLanguage();
}

AuthSession::~AuthSession() = default;

const std::string& AuthSession::getLanguage() const
{
    _userLanguage = Session::getLanguage();
    return _userLanguage;
}

void AuthSession::setLanguage(const std::string& language)
{
    Session::setLanguage(language);
    _userLanguage = Session::getLanguage();
}

const std::string& AuthSession::getUserName() const
{
    return _userName;
}

UserInfo::ObjectRights AuthSession::objectPermissions(DB::Connection& db, Permissions::ObjectType objectType,
                                                     uint64_t objectId) const
{
    return RightsCache::objectRights(*this, db, objectType, objectId);
}

AuthSession* AuthSession::check(Request& request)
{
    if (typeid(request) == typeid(HttpRequest)) {
        auto* http = dynamic_cast<HttpRequest*>(&request);
        if (!http)
            throw std::runtime_error("dynamic_cast failed: invalid request type received");
        if (!http->getHeader("authorization").empty())
            return heldOrMade<ApiSession>(*http);
        return heldOrMade<WebSession>(*http);
    }
    if (typeid(request) == typeid(QvcpRequest)) {
        auto* qvcp = dynamic_cast<QvcpRequest*>(&request);
        if (!qvcp)
            throw std::runtime_error("dynamic_cast failed: invalid request type received");
        return heldOrMade<CliSession>(*qvcp);
    }
    throw std::runtime_error("Failed to get session!");
}

const char* AuthSession::actForCustomerHint() const
{
    return kActForCustomer;
}

void AuthSession::refuseUnlessActing() const
{
    if (isMailbox() || actsForAnotherUser() || !hasPermission(Rights::PANEL_CUSTOMERS))
        return;
    const std::string refusal = I18n::gettext(getLanguage(), "Not authorised for this operation");
    throw Http::exception(Http::UNAUTHORIZED, refusal + ": " + I18n::gettext(getLanguage(), actForCustomerHint()));
}

void AuthSession::requireCrud(uint8_t bits) const
{
    if (!hasCRUD(bits))
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "Not authorised to read objects"));
}

void AuthSession::requirePerm(uint8_t bits, const std::vector<Permissions::Pair>& rights) const
{
    bool allowed = hasCRUD(bits);
    if (allowed) {
        allowed = false;
        for (const Permissions::Pair& p : rights)
            if (hasPermission(p)) {
                allowed = true;
                break;
            }
        // A contract's right asked of a caller who may act for its
        // customers and did not ask to (the administrator's own key on a
        // customer's web space): the answer says how.
        if (!allowed && std::any_of(rights.begin(), rights.end(), Rights::perContract))
            refuseUnlessActing();
    }
    if (!allowed)
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "Not authorised for this operation"));
}

AuthSession* AuthSession::checkCrud(Request& request, uint8_t bits)
{
    AuthSession* session = check(request);
    // A request that holds a session of another kind has no session here:
    // it is refused like one without the right.
    if (!session)
        throw Http::exception(Http::UNAUTHORIZED,
                              I18n::gettext(request.getLanguage(), "Not authorised to read objects"));
    session->requireCrud(bits);
    return session;
}

AuthSession* AuthSession::checkPerm(Request& request, uint8_t bits, const std::vector<Permissions::Pair>& rights)
{
    AuthSession* session = check(request);
    if (!session)
        throw Http::exception(Http::UNAUTHORIZED,
                              I18n::gettext(request.getLanguage(), "Not authorised for this operation"));
    session->requirePerm(bits, rights);
    return session;
}

AuthSession* AuthSession::checkPerm(Request& request, uint8_t bits, Permissions::Pair right)
{
    return checkPerm(request, bits, std::vector<Permissions::Pair>{right});
}

void AuthSession::effectivePermissions(DB::Connection& db, uint32_t customerId, uint32_t userId,
                                       std::list<PermissionPair>& out)
{
    out.clear();
    if (RightsCache::find(customerId, userId, out))
        return;
    // Counted from before the reads' BEGIN, or from a joined caller's: a
    // right committed after it is unseen and must not be kept as current.
    const uint64_t generation = RightsCache::generationFor(db);
    // The rights' several statements see one state of the rows; a caller's
    // transaction is joined.
    DB::Transaction reads(db, DB::Transaction::Kind::Reads, DB::Transaction::Outer::Join);
    for (const EffectiveRights::Pair& pair : EffectiveRights::read(db, customerId, userId))
        out.emplace_back(pair.first, pair.second);
    reads.commit();
    // Rights this connection's own transaction wrote and may still roll
    // back are safe here too: their end moves the generation on.
    RightsCache::store(customerId, userId, generation, out);
}

void AuthSession::loadEffectivePermissions(DB::Connection& db)
{
    effectivePermissions(db, _customerId, getUserId(), _permissions);
}

void AuthSession::switchIntoUser(DB::Connection& db)
{
    const auto* http = dynamic_cast<const HttpRequest*>(&_request);
    if (!http)
        return;
    const std::string& customerHeader = http->getHeader("x-customer-id");
    const std::string& userHeader = http->getHeader("x-user-name");
    if (!customerHeader.empty() && !userHeader.empty())
        throw Http::exception(Http::BAD_REQUEST, "Can't use both X-Customer-ID and X-User-Name header");
    if (customerHeader.empty() && userHeader.empty())
        return;
    // Acting as a sub-customer's user is customer management: without that
    // right a user holding the API right alone (or a mailbox login) could
    // act as any user below its customer.
    if (!hasPermission(Rights::PANEL_CUSTOMERS))
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "Not authorised for this operation"));

    const bool byCustomer = !customerHeader.empty();
    const char* headerName = byCustomer ? "X-Customer-ID" : "X-User-Name";
    const std::string& value = byCustomer ? customerHeader : userHeader;
    uint32_t customer = _customerId;
    auto s = db.prepare(
        byCustomer ? "SELECT C2.CUST_ID, U_ID, U_LOGIN, U_LOCKED FROM CUSTOMERS C1, CUSTOMERS C2, USERS, "
                     "USERPERMISSIONS WHERE C1.CUST_ID = :1 AND C2.CUST_IDLEVEL = C1.CUST_IDLEVEL+1 AND C2.CUST_IDLEFT "
                     "> C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND C2.CUST_CID = :2 AND C2.CUST_ID = "
                     "U_CUSTOMERID AND U_ID = UP_USERID AND UP_MODULEID = 0 AND UP_PERMISSIONID = 0 AND U_DELETED = 0"
                   : "SELECT C2.CUST_ID, U_ID, U_LOGIN, U_LOCKED FROM CUSTOMERS C1, CUSTOMERS C2, USERS WHERE "
                     "C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT AND "
                     "C2.CUST_ID = U_CUSTOMERID AND U_LOGIN = :2 AND U_DELETED = 0");
    s->bindUInt32(&customer);
    s->bindString(value.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        s.reset();
        Log::log(Log::INFO, LOG_AUTH, nullptr, 0,
                 std::string("API access denied (unknown ") + headerName + " key '"
                     + StringUtil::hexEscapeNonPrintable(value) + "')");
        logIpAbuse(db, IP_LOGIN_FAILED);
        throw Http::exception(Http::UNAUTHORIZED, std::string("Invalid ") + headerName);
    }
    const uint32_t newCustomer = row->uint32("CUST_ID");
    const uint32_t newUser = row->uint32("U_ID");
    const char* login = row->string("U_LOGIN");
    std::string newLogin = login ? login : "";
    const bool locked = !row->isNull("U_LOCKED") && row->uint32("U_LOCKED") != 0;
    s.reset();
    // A removed user is not found (its row stays for the records); a locked
    // one may not be acted as, as it may not log in itself. Its name was
    // asked for by one who may manage it, so the refusal says why.
    if (locked) {
        Log::log(Log::INFO, LOG_AUTH, nullptr, 0,
                 std::string("API access denied (") + headerName + " names the locked user '" +
                     StringUtil::hexEscapeNonPrintable(newLogin) + "')");
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(getLanguage(), "The user account to act as is locked."));
    }

    _realCustomerId = _customerId;
    _realUserId = _userId;
    _realFullUserName = _fullUserName;
    _realUserName = _userName;
    _customerId = newCustomer;
    _userId = newUser;
    _userName = newLogin;
    _mainUser = 0;
    loadEffectivePermissions(db);
}

std::shared_ptr<RSStorage> AuthSession::getStorage(const UUID& uuid, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    return _storage.at(_sessionNumber).at(uuid).at(name);
}

std::shared_ptr<RSStorage> AuthSession::findStorage(const UUID& uuid, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    auto s = _storage.find(_sessionNumber);
    if (s == _storage.end())
        return nullptr;
    auto c = s->second.find(uuid);
    if (c == s->second.end())
        return nullptr;
    auto n = c->second.find(name);
    return n == c->second.end() ? nullptr : n->second;
}

bool AuthSession::hasStorage(const UUID& uuid, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    auto s = _storage.find(_sessionNumber);
    if (s == _storage.end())
        return false;
    auto c = s->second.find(uuid);
    return c != s->second.end() && c->second.count(name) != 0;
}

void AuthSession::removeStorage(const UUID& uuid, const std::string& name) const
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    auto s = _storage.find(_sessionNumber);
    if (s == _storage.end())
        return;
    auto c = s->second.find(uuid);
    if (c == s->second.end())
        return;
    c->second.erase(name);
    if (c->second.empty())
        s->second.erase(c);
    if (s->second.empty())
        _storage.erase(s);
}

void AuthSession::cleanupStorage(const UUID& uuid) const
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    auto s = _storage.find(_sessionNumber);
    if (s == _storage.end())
        return;
    s->second.erase(uuid);
    if (s->second.empty())
        _storage.erase(s);
}

void AuthSession::clearStorage()
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    _storage.clear();
}

void AuthSession::eraseStorage(uint32_t sessionNumber)
{
    std::lock_guard<std::mutex> lock(_storageMtx);
    _storage.erase(sessionNumber);
}
