#include "server/Session/CliSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Time zones are optional per user: LEFT JOIN keeps users without one.
const char kRootSql[] =
    "SELECT CUST_ID, CUST_CRYPTOSALT, U_ID, U_LOGIN, U_LANGUAGE, TZ_NAME FROM CUSTOMERS, USERPERMISSIONS, USERS "
    "LEFT JOIN TIMEZONES ON (U_TIMEZONE=TZ_ID) WHERE CUST_ID=1 AND CUST_ID = U_CUSTOMERID AND U_ID = UP_USERID AND "
    "UP_MODULEID = 0 AND UP_PERMISSIONID = 0";
const char kShellSql[] =
    "SELECT CUST_ID, CUST_CRYPTOSALT, U_ID, U_LOGIN, U_LANGUAGE, TZ_NAME FROM ACCOUNTS, CUSTOMERS, USERPERMISSIONS, "
    "HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HOSTINGCONTRACTS.HC_PLANID=HP_ID), USERS LEFT JOIN TIMEZONES ON "
    "(U_TIMEZONE=TZ_ID) WHERE (HC_SHELLACCESS=2 OR HP_SHELLACCESS=2) AND AC_LOGIN=:1 AND AC_TYPE=0 AND "
    "AC_CONTRACTID=HC_ID AND HC_CUSTOMERID=CUST_ID AND CUST_ID = U_CUSTOMERID AND U_ID = UP_USERID AND "
    "UP_MODULEID = 0 AND UP_PERMISSIONID = 0";

std::optional<std::string> accountName(int32_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return std::string(found->pw_name);
}

void refuse(const std::string& name)
{
    Log::log(Log::INFO, AuthSession::LOG_AUTH, nullptr, 0,
             "CLI access denied (unknown shell user '" + StringUtil::hexEscapeNonPrintable(name) + "')");
    throw Qvcp::exception(Qvcp::Status(401), "Invalid Shell user");
}

} // namespace

CliSession::CliSession(const QvcpRequest& request) : AuthSession(request)
{
    request.getDataJson();
    const bool requestLanguage = !request["lang"].empty();
    if (requestLanguage)
        setLanguage(request["lang"]);
    if (!request.hasParam("username"))
        throw Qvcp::exception(Qvcp::Status(400), "username missing");
    const std::string& claimed = request["username"];

    const int32_t peerUid = request.getPeerUid();
    if (peerUid < 0) {
        Log::log(Log::INFO, LOG_AUTH, nullptr, 0,
                 "CLI access denied (not a local connection, peer '" + request.getPeerAddr() + "')");
        throw Qvcp::exception(Qvcp::Status(401), "Command line only on the local connection");
    }
    std::string shellUser = claimed;
    if (peerUid != 0) {
        std::optional<std::string> own = accountName(peerUid);
        if (!own || *own != claimed) {
            Log::log(Log::INFO, LOG_AUTH, nullptr, 0,
                     "CLI access denied (peer user id " + std::to_string(peerUid) + " is not shell user '"
                         + StringUtil::hexEscapeNonPrintable(claimed) + "')");
            throw Qvcp::exception(Qvcp::Status(401), "Invalid Shell user");
        }
    }

    DB::Connection db = DbPool::getConnection();
    {
        auto s = db.prepare(shellUser == "root" ? kRootSql : kShellSql);
        if (shellUser != "root")
            s->bindString(shellUser.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            s.reset();
            refuse(shellUser);
        }
        _customerId = row->uint32("CUST_ID");
        _userId = row->uint32("U_ID");
        const char* login = row->string("U_LOGIN");
        _userName = login ? login : "";
        const char* salt = row->string("CUST_CRYPTOSALT");
        if (salt)
            _cryptosalt = salt;
        const char* tz = row->string("TZ_NAME");
        _timeZone = tz ? tz : "Europe/Berlin";
        const char* lang = row->string("U_LANGUAGE");
        std::string userLanguage = lang ? lang : "";
        s.reset();
        if (_cryptosalt.empty())
            _cryptosalt = UserInfo::fallbackSalt(db);
        if (!requestLanguage && !userLanguage.empty())
            setLanguage(userLanguage);
    }
    // Handlers of the command line do not call the CRUD guards; a shell
    // user acting through its own account may do what its main user may.
    _crud = CRUD_ALL;
    loadEffectivePermissions(db);

    auto s = db.prepare("SELECT * FROM QUINTOVALE WHERE QV_KEY=:1");
    s->bindString("maintenance");
    s->execute();
    DB::Row* row = s->fetchRow();
    const char* v = row ? row->string("QV_VALUE") : nullptr;
    const bool maintenance = v && std::string(v) == "1";
    s.reset();
    if (maintenance && !hasPermission(Rights::PANEL_ADMIN))
        throw Qvcp::exception(Qvcp::Status(503), "Maintenance mode - login only allowed for administrators");
}

CliSession::~CliSession()
{
    eraseStorage(_sessionNumber);
}
