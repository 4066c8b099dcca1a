#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Core/ContractStatus.h"

#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Core/ContractHooks.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/NestedSet.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <limits>
#include <optional>

namespace Objects {

namespace {

const char* const kCidPattern = "(?s)^(?=.{1,50}$)[[:print:]]*$";
const char* const kCustomerStatusPattern = "^(active|locked|disabled)$";
const char* const kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyz.,;:-_01234567890#+*/()[]%$!&{}=?ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A customer with its owner contact and its live contracts counted, among
// the direct sub-customers of the session's customer.
const char* const kScopedSelect =
    "SELECT CUSTOMERS.*, CONTACTS.*, (SELECT COUNT(HC_ID) FROM HOSTINGCONTRACTS WHERE "
    "HC_CUSTOMERID=CUSTOMERS.CUST_ID AND HC_DELETED=0) AS ACCOUNTS_COUNT, (SELECT COUNT(HC_ID) FROM "
    "HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_CUSTOMERID=CUSTOMERS.CUST_ID AND "
    "HC_DELETED=0 AND COALESCE(HC_MAILADDRS, HP_MAILADDRS) <> 0) AS ACCOUNTS_MAIL, (SELECT COUNT(HC_ID) FROM "
    "HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_CUSTOMERID=CUSTOMERS.CUST_ID AND "
    "HC_DELETED=0 AND COALESCE(HC_WEBSPACE, HP_WEBSPACE) <> 0) AS ACCOUNTS_WEB FROM CUSTOMERS LEFT JOIN CONTACTS "
    "ON (CUSTOMERS.CUST_OWNER_C=CON_ID), CUSTOMERS S WHERE S.CUST_ID=:1 AND CUSTOMERS.CUST_IDLEFT > S.CUST_IDLEFT "
    "AND CUSTOMERS.CUST_IDRIGHT < S.CUST_IDRIGHT AND CUSTOMERS.CUST_IDLEVEL = S.CUST_IDLEVEL + 1 AND ";

// A customer's suspension (or its end) reaches the hosts of every contract
// of it and of the customers below it: each web space is marked as
// changing, so that its web configuration and its crontab go out again,
// after the commit, carrying the suspension; an agent that is away gets
// them at its next login.
void contractsFollowSuspension(DB::Connection& conn, DB::Transaction& tx, uint64_t customer)
{
    static const char* const kBelow =
        "HC_DELETED=0 AND HC_PATH IS NOT NULL AND HC_SERVERID IS NOT NULL AND HC_CUSTOMERID IN (SELECT C2.CUST_ID "
        "FROM CUSTOMERS C1, CUSTOMERS C2 WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT >= C1.CUST_IDLEFT AND "
        "C2.CUST_IDRIGHT <= C1.CUST_IDRIGHT)";
    // Taken before any contract is marked: a program that never installed
    // the hook refuses the change here, not in a send after the COMMIT,
    // where the failure would only be logged as an agent's absence.
    ContractHooks::Pending pending = ContractHooks::get().pending;
    std::vector<std::pair<uint64_t, uint64_t>> contracts;
    {
        auto s = conn.prepare((std::string("SELECT HC_ID, HC_SERVERID FROM HOSTINGCONTRACTS WHERE ") + kBelow).c_str());
        s->bindUInt64(&customer);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            contracts.emplace_back(row->uint64("HC_ID"), row->uint64("HC_SERVERID"));
    }
    for (const auto& [contract, server] : contracts) {
        // The configuration is due whatever else changes meanwhile; the
        // pending mark (which sends the crontab too) is set only where the
        // word still holds what was read, so that a status another request
        // writes meanwhile is never undone.
        uint64_t id = contract;
        {
            auto s =
                conn.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1");
            s->bindUInt64(&id);
            s->execute();
        }
        uint64_t before = 0;
        {
            auto s = conn.prepare("SELECT HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_ID=:1");
            s->bindUInt64(&id);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                continue;
            before = row->uint64("HC_LOCKED_V3");
        }
        ContractStatus status(before);
        status.set(ContractStatus::Service::Webspace,
                   static_cast<ContractStatus::State>(status.stateCode(ContractStatus::Service::Webspace)), true);
        uint64_t after = status.word();
        auto s = conn.prepare("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=:1 WHERE HC_ID=:2 AND HC_LOCKED_V3=:3");
        s->bindUInt64(&after);
        s->bindUInt64(&id);
        s->bindUInt64(&before);
        s->execute();
    }
    for (const auto& [contract, server] : contracts)
        // Stands for the contract's web server document (its key).
        ContractSends::of(tx, conn).offer(ContractSends::Step::WebConfig, "contract " + std::to_string(contract), server,
                                          [contract, pending](Server&, DB::Connection& c) {
                                              pending(c, 0, contract, 0, 0);
                                          });
}

NestedSet customerTree()
{
    return NestedSet("CUSTOMERS", "CUST_ID", "CUST_IDLEFT", "CUST_IDRIGHT", "CUST_IDLEVEL", "");
}

// The first run of decimal digits of a customer number; none when it has
// no digit, or when the run exceeds 32 bits (a number that the sort column
// and the reseller's counter cannot hold).
std::optional<uint32_t> firstNumber(const std::string& cid)
{
    size_t i = 0;
    while (i < cid.size() && !std::isdigit(static_cast<unsigned char>(cid[i])))
        ++i;
    if (i == cid.size())
        return std::nullopt;
    uint64_t value = 0;
    for (; i < cid.size() && std::isdigit(static_cast<unsigned char>(cid[i])); ++i) {
        value = value * 10 + static_cast<uint64_t>(cid[i] - '0');
        if (value > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

const char* stateName(uint32_t bits)
{
    switch (bits & 3) {
    case 0:
        return "active";
    case 1:
        return "locked";
    case 2:
        return "suspended";
    default:
        return nullptr;
    }
}

// A limit column that falls back to the plan's when NULL; enabled when not 0.
bool enabled(DB::Row* row, const char* own, const char* plan)
{
    if (!row->isNull(own))
        return row->int64(own) != 0;
    return !row->isNull(plan) && row->int64(plan) != 0;
}

} // namespace

void Customer::declare()
{
    _rules = {
        {"id", TYPE_STRING, "CUST_CID", FLAG_REQUIRED, "Invalid input", &_cid, &Customer::id,
         FormCheck::regex(kCidPattern), {}},
        {"contact", TYPE_UINT, "CUST_OWNER_C", FLAG_REQUIRED, "Invalid input", &_contactId, &Customer::contact,
         FormCheck::urange(0, std::numeric_limits<uint64_t>::max()), {}},
        {"status", TYPE_STRING, nullptr, 0, "Invalid input", &_status, &Customer::status,
         FormCheck::regex(kCustomerStatusPattern), {}},
        {"user", TYPE_OBJECT, nullptr, FLAG_CREATE_ONLY, "Invalid input", &_mainUser, &Customer::user_setter,
         FormCheck::make(&Object<User>::sharedFromJson), {}},
    };
}

Customer::~Customer() = default;

Customer::Customer(DB::Connection& conn, const UserInfo& session, unsigned long id)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    loadScoped(conn, session, nullptr, id);
}

Customer::Customer(DB::Connection& conn, const UserInfo& session, const std::string& cid)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    loadScoped(conn, session, &cid, 0);
}

void Customer::loadScoped(DB::Connection& conn, const UserInfo& session, const std::string* cid, uint64_t id)
{
    uint64_t parent = session.getCustomerId();
    std::string sql = std::string(kScopedSelect) + (cid ? "CUSTOMERS.CUST_CID=:2" : "CUSTOMERS.CUST_ID=:2");
    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&parent);
    if (cid)
        s->bindString(cid->c_str());
    else
        s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        if (cid)
            throw basic_Object::NotFoundException(session.getLanguage(), "Customer", *cid);
        throw basic_Object::NotFoundException(session.getLanguage(), "Customer", id);
    }
    loadRow(row);
    s.reset();
    loadUsers(conn);
}

Customer::Customer(DB::Connection& conn, unsigned long id, const std::string& language) : DbObject(_rules, language)
{
    declare();
    uint64_t wanted = id;
    auto s = conn.prepare("SELECT * FROM CUSTOMERS LEFT JOIN CONTACTS ON (CUST_OWNER_C=CON_ID) WHERE CUST_ID=:1");
    s->bindUInt64(&wanted);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Customer", wanted);
    loadRow(row);
    s.reset();
    loadUsers(conn);
}

Customer::Customer(const nlohmann::json& input, const std::string& language) : DbObject(_rules, language)
{
    declare();
    fromJson(input, 0, false);
}

void Customer::load(DB::Connection& conn, DB::Row* row)
{
    loadRow(row);
    loadUsers(conn);
}

void Customer::loadRow(DB::Row* row)
{
    _id = row->uint64("CUST_ID");
    _ownerId = row->uint64("CUST_OWNER");
    _accountCount = row->uint64("ACCOUNTS_COUNT");
    _hasMail = row->uint64("ACCOUNTS_MAIL") != 0;
    _hasWebspace = row->uint64("ACCOUNTS_WEB") != 0;
    setValues_rec(row, "", _rules, "");
    switch (row->uint32("CUST_LOCKED")) {
    case 1:
        _status = "locked";
        break;
    case 2:
        _status = "disabled";
        break;
    default:
        _status = "active";
    }
    if (!row->isNull("CON_ID"))
        _contact = std::make_shared<Contact>(row, language, "");
}

void Customer::loadUsers(DB::Connection& conn)
{
    _users = User::getUserList(conn, _id, "", false, language);
}

void Customer::edit(const nlohmann::json& changes)
{
    fromJson(changes, JSON_PARTIAL | JSON_UPDATE, false);
}

bool Customer::user_setter(std::shared_ptr<basic_Object>& v)
{
    _mainUser = v;
    setModified("user");
    return true;
}

Customer::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    if (_contactId != 0 && _contact)
        out["contact"] = static_cast<nlohmann::json>(*_contact);
    nlohmann::json users = nlohmann::json::array();
    for (const auto& u : _users)
        users.push_back(static_cast<nlohmann::json>(u));
    out["users"] = std::move(users);
    out["accounts"] = {{"count", _accountCount}, {"hasMail", _hasMail}, {"hasWebspace", _hasWebspace}};
    return out;
}

nlohmann::json Customer::getAccountsInfo(DB::Connection& conn) const
{
    uint64_t id = _id;
    auto s = conn.prepare("SELECT HC_NAME, HC_DELETED, HP_NAME, HC_WEBSPACE, HP_WEBSPACE, HC_MAILADDRS, HP_MAILADDRS, "
                          "HC_LOCKED_V3 FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
                          "HC_CUSTOMERID=:1 ORDER BY HC_NAME");
    s->bindUInt64(&id);
    s->execute();
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        nlohmann::json item;
        item["name"] = row->string("HC_NAME") ? row->string("HC_NAME") : "";
        if (row->uint32("HC_DELETED") != 0)
            item["deleted"] = true;
        if (!row->isNull("HP_NAME"))
            item["template"] = row->string("HP_NAME");
        nlohmann::json status = nlohmann::json::object();
        using Service = ContractStatus::Service;
        const ContractStatus bits(row->uint64("HC_LOCKED_V3"));
        if (enabled(row, "HC_WEBSPACE", "HP_WEBSPACE")) {
            if (const char* st = stateName(bits.stateCode(Service::Webspace)))
                status["webspace"] = st;
            if (const char* st = stateName(bits.stateCode(Service::Ftp)))
                status["ftp"] = st;
        }
        if (enabled(row, "HC_MAILADDRS", "HP_MAILADDRS"))
            if (const char* st = stateName(bits.stateCode(Service::Mail)))
                status["email"] = st;
        item["status"] = std::move(status);
        out.push_back(std::move(item));
    }
    return out;
}

bool Customer::cidUsed(DB::Connection& conn, unsigned long owner)
{
    uint64_t o = owner, self = _id;
    auto s = conn.prepare("SELECT CUST_ID FROM CUSTOMERS WHERE CUST_CID=:1 AND CUST_OWNER=:2 AND CUST_ID<>:3");
    s->bindString(_cid.c_str());
    s->bindUInt64(&o);
    s->bindUInt64(&self);
    s->execute();
    return s->fetchRow() != nullptr;
}

void Customer::save(DB::Connection& conn, UserInfo& session)
{
    const std::string& lang = session.getLanguage();
    const uint64_t acting = session.getCustomerId();
    ExtraValues extra;

    // A new customer's contact is checked whatever its value: an id text
    // that is no id arrives as 0, which is no change of the member.
    const bool contactGiven = isModified("contact") || _id == 0;
    if (contactGiven) {
        // Throws when the session may not see the contact.
        Contact check(conn, session, _contactId);
        extra.emplace("CUST_ADMIN_C", static_cast<unsigned long>(_contactId));
    }
    extra.emplace("CUST_LOCKED", _status == "locked" ? 1 : _status == "disabled" ? 2 : 0);
    if (isModified("id")) {
        if (cidUsed(conn, acting)) {
            setError("id", std::vector<const char*>{}, I18n::gettext(lang, "Customer ID already in use"));
        } else {
            const auto number = firstNumber(_cid);
            if (number) {
                extra.emplace("CUST_CID_INT", static_cast<unsigned int>(*number));
                ResellerSettings reseller(conn, acting, lang);
                reseller.updateCid(conn, *number);
            } else {
                extra.emplace("CUST_CID_INT", static_cast<const char*>(nullptr));
            }
        }
    }
    // A new customer is stored only together with its main user.
    if (_id == 0 && !_mainUser && !errors.contains("user"))
        setError("user", std::vector<const char*>{}, I18n::gettext(lang, "Missing input"));
    throwOnError();

    if (_id == 0) {
        SqlFactory row;
        updateEntry(row, ENTRY_ALL);
        row.set(extra);
        row.set("CUST_CRYPTOSALT", StringUtil::createRandomString(8, kSaltAlphabet));
        row.set("CUST_OWNER", static_cast<unsigned long>(acting));
        _id = customerTree().insertChild(conn, row, acting);
        _ownerId = acting;

        auto user = std::dynamic_pointer_cast<User>(_mainUser);
        if (!user)
            throw std::logic_error("Customer::save: main user of another class");
        user->mainUser(true);
        user->customerId(_id);
        try {
            user->save(conn, &session);
        } catch (const basic_Object::InputException& e) {
            if (e.errors.is_object() && !e.errors.empty())
                errors["user"] = e.errors;
            else
                errors["user"] = nlohmann::json{{"login", e.what()}};
            throw basic_Object::InputException(errors);
        } catch (const basic_Object::ObjectExistsException& e) {
            errors["user"] = nlohmann::json{{"login", e.what()}};
            throw basic_Object::InputException(errors);
        }
        DB::logfCommitted(conn, Log::INFO, "Customer '%lu' successfully added.", static_cast<unsigned long>(_id));
        DbLog::log(conn, session, LogEvents::CUSTOMER_ADDED, DbLog::LEVEL_INFO, "Customer added", _cid);
    } else {
        DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        bool wasSuspended = false;
        {
            auto s = conn.prepare("SELECT CUST_LOCKED FROM CUSTOMERS WHERE CUST_ID=:1");
            uint64_t id = _id;
            s->bindUInt64(&id);
            s->execute();
            if (DB::Row* row = s->fetchRow())
                wasSuspended = row->uint32("CUST_LOCKED") == 2;
        }
        updateRecord(conn, "CUSTOMERS", "CUST_ID", _id, extra, false);
        if (wasSuspended != (_status == "disabled"))
            contractsFollowSuspension(conn, tx, _id);
        tx.commit();
        DB::logfCommitted(conn, Log::INFO, "Customer '%lu' successfully edited.", static_cast<unsigned long>(_id));
        DbLog::log(conn, session, LogEvents::CUSTOMER_EDITED, DbLog::LEVEL_INFO, "Customer edited", _cid);
    }
    if (contactGiven)
        _contact = std::make_shared<Contact>(conn, session, _contactId);
}

void Customer::remove(DB::Connection& conn, UserInfo& session)
{
    // The users go before the customer row (their rows refer to it): a
    // failing row deletion must take their deletion back with it. Inside
    // the caller's transaction the caller ends it.
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    removeRows(conn, session);
    tx.commit();
}

void Customer::removeRows(DB::Connection& conn, UserInfo& session)
{
    const std::string& lang = session.getLanguage();
    // What still hangs on the customer is a conflict the caller can mend,
    // answered with its reason, not a server that is away.
    if (_accountCount != 0)
        throw basic_Object::ObjectExistsException(
            I18n::gettext(lang, "Customer can't be deleted, accounts still exist"));
    uint64_t id = _id;
    {
        auto s = conn.prepare("SELECT CUST_IDLEFT, CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=:1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(language, "Customer", id);
        const uint64_t left = row->uint64("CUST_IDLEFT"), right = row->uint64("CUST_IDRIGHT");
        if (right - left > 1)
            throw basic_Object::ObjectExistsException(
                I18n::gettext(lang, "Customer can't be deleted, reseller customers still exist"));
    }
    {
        auto s = conn.prepare("DELETE FROM ACMEACCOUNTS WHERE AA_CUSTOMERID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    ResellerSettings(conn, id, "en").remove(conn, session);
    User::deleteAdditional(conn, id);
    {
        // The main user goes with its customer: its row refers to the
        // customer and would keep the customer row from being deleted.
        auto s = conn.prepare("DELETE FROM USERS WHERE U_CUSTOMERID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    try {
        customerTree().removeLeaf(conn, id);
    } catch (const std::runtime_error& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Deletion of CUST_ID=%lu failed: %s", static_cast<unsigned long>(id),
                  e.what());
        // Returning would let the caller commit a customer without its
        // users; thrown, the whole removal is rolled back.
        throw;
    }
    DB::logfCommitted(conn, Log::INFO, "Customer '%lu' successfully removed.", static_cast<unsigned long>(id));
    DbLog::log(conn, session, LogEvents::CUSTOMER_DELETED, DbLog::LEVEL_INFO, "Customer deleted", _cid);
    if (_contact && _contact->getRefCount(conn) == 0) {
        Contact owner(conn, session, _contact->getId());
        owner.remove(conn, session);
    }
}

nlohmann::json Customer::mark(DB::Connection& connection, uint64_t customer)
{
    nlohmann::json mark = nlohmann::json::object();
    {
        auto st = connection.prepare(
            "SELECT CUST_CID, CON_TYPE, CON_COMPANY, CON_FIRSTNAME, CON_LASTNAME FROM CUSTOMERS LEFT JOIN CONTACTS ON "
            "(CUST_OWNER_C=CON_ID) WHERE CUST_ID=:1");
        st->bindUInt64(&customer);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            if (!row->isNull("CUST_CID"))
                mark["cid"] = row->string("CUST_CID");
            mark["contact"] = Contact::getCompactName(row);
        }
    }
    // The first main user by id: a customer has one as a rule, and the
    // choice stays the same from one answer to the next.
    auto st = connection.prepare(
        "SELECT U_LOGIN FROM USERS, USERPERMISSIONS WHERE U_CUSTOMERID=:1 AND U_DELETED=0 AND UP_USERID=U_ID AND "
        "UP_MODULEID=0 AND UP_PERMISSIONID=0 ORDER BY U_ID LIMIT 1");
    st->bindUInt64(&customer);
    st->execute();
    if (DB::Row* row = st->fetchRow())
        if (!row->isNull("U_LOGIN"))
            mark["user"] = row->string("U_LOGIN");
    return mark;
}

Customer::Customer(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
