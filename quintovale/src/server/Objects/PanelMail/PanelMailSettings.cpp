#include "server/Objects/PanelMail/PanelMailSettings.h"

#include "common/Crypt.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/PanelMail/PanelSmtp.h"
#include "server/Objects/PanelMail/SmtpTranscript.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/IpAddress.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <ifaddrs.h>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>

namespace Objects {

namespace {

const char* const kMailSettingsAddress = "(?is)(?=^.{0,128}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                             "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
const char* const kMailSettingsFooter = "(*UTF8)(?s)^(?=.{0,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";
const char* const kMailSettingsName = "(*UTF8)(?s)^(?=.{0,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kMailSettingsLogin = "(?s)^(?=.{1,128}$)[[:print:]]*$";
const char* const kMailSettingsPassword = "(?s)^(?=.{1,100}$)[[:print:]]*$";
const char* const kMailSettingsServer = "^(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-Za-z]"
                            "|-){0,61}[0-9A-Za-z])?)*$";

// Every address of the host's interfaces, up or down: a reseller's test
// mail must not reach a service that listens on one of them.
bool isOwnAddress(const ::IpAddress& address)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;
    bool own = false;
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (i->ifa_addr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
            own = ::IpAddress(i->ifa_addr).unmapped() == address;
    }
    freeifaddrs(list);
    return own;
}

} // namespace

bool PanelMailSettings::tenantMayConnect(const sockaddr* address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return false;
    const ::IpAddress a = ::IpAddress(address).unmapped();
    return !a.isLoopback() && !a.isLinkLocal() && !a.isUnspecified() && !isOwnAddress(a);
}

PanelMailSettings::Hearing PanelMailSettings::hearingOf(const UserInfo& caller)
{
    return caller.hasPermission(Rights::PANEL_ADMIN) ? Hearing::Dialogue : Hearing::ReplyCodes;
}

nlohmann::json PanelMailSettings::testMailReport(Hearing hearing, const std::string& dialogue,
                                                 const std::vector<int>& codes)
{
    if (hearing == Hearing::ReplyCodes)
        return {{"codes", codes}};
    return {{"log", mailtext::boundedTranscript(dialogue, mailtext::kStoredLimit)}};
}

void PanelMailSettings::checkTenantSmtpHost(UnknownHost unknown)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(_smtpServer.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    std::string refusal;
    if (rc != 0 || !found) {
        if (unknown == UnknownHost::Passes)
            return;
        refusal = tr("Host not found");
    } else {
        for (const addrinfo* a = found; a && refusal.empty(); a = a->ai_next)
            if (!tenantMayConnect(a->ai_addr))
                refusal = tr("Address not allowed");
    }
    if (refusal.empty())
        return;
    // The caller hears the rule, not which address broke it.
    setError("server", std::vector<const char*>{"smtp", "server"}, refusal);
    throwOnError();
}

void PanelMailSettings::buildRules()
{
    _rules = {
        {"address", TYPE_STRING, "RES_MAILSENDER", 0, "Invalid input", &_senderAddress, &PanelMailSettings::address,
         FormCheck::regex(kMailSettingsAddress), {}},
        {"footer", TYPE_STRING, "RES_MAILFOOTER", 0, "Invalid input", &_footer, &PanelMailSettings::footer,
         FormCheck::regex(kMailSettingsFooter), {}},
        {"method", TYPE_STRING, nullptr, 0, "Invalid input", &_method, &PanelMailSettings::method,
         FormCheck::regex("^(sendmail|smtp)$"), {}},
        {"name", TYPE_STRING, "RES_MAILSENDERNAME", 0, "Invalid input", &_senderName, &PanelMailSettings::name,
         FormCheck::regex(kMailSettingsName), {}},
        {"smtp", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"encryption", TYPE_STRING, nullptr, 0, "Invalid input", &_smtpEncryption,
              &PanelMailSettings::smtp_encryption, FormCheck::regex("^(none|starttls|smtps)$"), {}},
             {"login", TYPE_STRING, "RES_SMTP_USER", 0, "Invalid input", &_smtpLogin, &PanelMailSettings::smtp_login,
              FormCheck::regex(kMailSettingsLogin), {}},
             {"password", TYPE_STRING, nullptr, 0, "Invalid input", &_smtpPassword,
              &PanelMailSettings::smtp_password, FormCheck::regex(kMailSettingsPassword), {}},
             {"port", TYPE_UINT, "RES_SMTP_PORT", 0, "Invalid input", &_smtpPort, &PanelMailSettings::smtp_port,
              FormCheck::urange(1, 65535), {}},
             {"server", TYPE_STRING, "RES_SMTP_HOST", 0, "Invalid input", &_smtpServer,
              &PanelMailSettings::smtp_server, FormCheck::regex(kMailSettingsServer), {}},
         }},
        {"test", TYPE_BOOL, nullptr, 0, "Invalid input", &_test, &PanelMailSettings::test, FormCheck::none(), {}},
        {"recipient", TYPE_STRING, nullptr, 0, "Invalid input", &_recipient, &PanelMailSettings::recipient,
         FormCheck::regex(kMailSettingsAddress), {}},
    };
}

PanelMailSettings::PanelMailSettings(DB::Connection& conn, uint64_t customerId, const std::string& language)
    : DbObject(_rules, language)
    , _customerId(customerId)
{
    buildRules();
    auto s = conn.prepare("SELECT * FROM RESELLERS WHERE RES_CUSTOMERID=:1");
    s->bindUInt64(&customerId);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        load(row);
}

PanelMailSettings::PanelMailSettings(DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    buildRules();
    load(row);
}

void PanelMailSettings::load(DB::Row* row)
{
    _rowExists = true;
    if (!row->isNull("RES_CUSTOMERID"))
        _customerId = row->uint64("RES_CUSTOMERID");
    setValues_rec(row, "", _rules, "");
    _method = !row->isNull("RES_MAIL_METHOD") && row->uint32("RES_MAIL_METHOD") == 1 ? "smtp" : "sendmail";
    switch (row->isNull("RES_SMTP_ENCRYPT") ? 0 : row->uint32("RES_SMTP_ENCRYPT")) {
    case 1:
        _smtpEncryption = "starttls";
        break;
    case 2:
        _smtpEncryption = "smtps";
        break;
    default:
        _smtpEncryption = "none";
    }
    // A damaged stored value decrypts to nothing: as if none were stored.
    if (_method == "smtp" && !row->isNull("RES_SMTP_PASSWORD"))
        _smtpPassword = Crypt::decrypt(row->string("RES_SMTP_PASSWORD"));
}

void PanelMailSettings::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void PanelMailSettings::save(DB::Connection& conn, UserInfo& user)
{
    if (_test) {
        if (_recipient.empty())
            setError("recipient", std::vector<const char*>{}, tr("Missing input"));
        // The mail is built from the sender address: none is a refusal of
        // the request, not a failure of the panel.
        if (_senderAddress.empty())
            setError("address", std::vector<const char*>{}, tr("Missing input"));
        throwOnError();
        Log::log(Log::DEBUG, 0, nullptr, 0, "Send test e-mail to: " + _recipient);
        return;
    }
    // What a reseller saves is where the panel will connect for every mail
    // of hers: refused now rather than at each of them.
    if (_method == "smtp" && panelsmtp::ownerOf(user.getCustomerId()) != panelsmtp::Owner::Provider)
        checkTenantSmtpHost(UnknownHost::Passes);
    ExtraValues derived;
    if (_method == "smtp") {
        derived["RES_MAIL_METHOD"] = 1u;
        if (!_smtpPassword.empty())
            derived["RES_SMTP_PASSWORD"] = Crypt::encrypt(_smtpPassword);
        derived["RES_SMTP_ENCRYPT"] = _smtpEncryption == "starttls" ? 1u : _smtpEncryption == "smtps" ? 2u : 0u;
    } else {
        derived["RES_MAIL_METHOD"] = 0u;
    }
    const unsigned int customerId = user.getCustomerId();
    throwOnError();
    SqlFactory factory;
    if (_rowExists) {
        updateEntry(factory, ENTRY_UPDATE);
        factory.set(derived);
        const std::string where = "RES_CUSTOMERID=:" + std::to_string(factory.size() + 1);
        auto s = factory.getUpdateStmt(conn, "RESELLERS", where.c_str(), 0);
        s->bindUInt32(&customerId);
        s->execute();
        return;
    }
    derived["RES_CUSTOMERID"] = customerId;
    updateEntry(factory, ENTRY_ALL);
    factory.set(derived);
    auto s = factory.getInsertStmt(conn, "RESELLERS");
    s->execute();
}

PanelMailSettings::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (_method != "smtp") {
        out.erase("smtp");
    } else if (out.contains("smtp")) {
        out["smtp"].erase("password");
        if (_smtpPort == 0)
            out["smtp"].erase("port");
    }
    return out;
}

PanelMailSettings::PanelMailSettings(DescribeRules) : DbObject(_rules, "en")
{
    buildRules();
}

} // namespace Objects
