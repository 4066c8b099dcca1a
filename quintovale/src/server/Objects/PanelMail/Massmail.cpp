#include "server/Objects/PanelMail/Massmail.h"

#include "common/Util.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"
#include "server/Objects/PanelMail/PanelSmtp.h"
#include "server/Objects/PanelMail/SmtpTranscript.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace Objects {

namespace {

const char* const kMmAddress255 = "(?is)(?=^.{0,255}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                                "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
const char* const kMmAddress250 = "(?is)(?=^.{0,250}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                                "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
const char* const kMmOneLine = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kMmMultiLine = "(*UTF8)(?s)^(?=.{1,4096}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";
const char* const kMmHostId = "^[\\w\\d\\.\\-\\_]{1,128}$";

using MassmailStmt = std::unique_ptr<DB::Statement>;

std::string mmColumn(DB::Row* row, const char* name)
{
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return v ? v : "";
}

// "###NAME###" of a recipient row: the company of an organisation, else the
// person's title, first and last name that are given.
std::string mmRecipientName(DB::Row* row)
{
    if (!row->isNull("CON_TYPE") && row->uint32("CON_TYPE") != 0)
        return mmColumn(row, "CON_COMPANY");
    std::string name;
    for (const char* part : {"CON_TITLE", "CON_FIRSTNAME", "CON_LASTNAME"}) {
        const std::string v = mmColumn(row, part);
        if (v.empty())
            continue;
        if (!name.empty())
            name += ' ';
        name += v;
    }
    return name;
}

void mmLogTransfer(unsigned long id, bool success, const MailTransportSmtp::SmtpConnection* connection)
{
    if (success)
        Log::logf(Log::INFO, 0, nullptr, 0, "Email %lu successfully sent.", id);
    else
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to send email %lu: %s", id,
                  connection ? mailtext::boundedTranscript(connection->getError(), mailtext::kLogLineLimit).c_str()
                             : "");
    if (connection && connection->isLogEnabled())
        Log::logf(Log::INFO, 0, nullptr, 0, "Log: %s",
                  mailtext::boundedTranscript(connection->getLog(), mailtext::kLogLineLimit).c_str());
}

// On the loop thread: the log line, then the caller's answer.
void mmAnswerTestMail(const Massmail::TestMailAnswer& answer, bool log, PanelMailSettings::Hearing hearing,
                      unsigned long id, bool success, std::unique_ptr<MailTransportSmtp::SmtpConnection> connection)
{
    mmLogTransfer(id, success, connection.get());
    if (!answer)
        return;
    if (!log || !connection || !connection->isLogEnabled())
        return answer(success, nullptr);
    const nlohmann::json report =
        PanelMailSettings::testMailReport(hearing, connection->getLog(), connection->getReplyCodes());
    answer(success, &report);
}

std::string mmTimeStamp(const UserInfo& caller, const std::string& language)
{
    const char* format = I18n::gettext(language, "%Y-%m-%d %H:%M:%S %Z");
    const Date now;
    const std::string& zone = caller.getTimeZone();
    if (!zone.empty() && DateTimeZone::isValidTzIdent(zone))
        return now.format(format, DateTimeZone(zone));
    return now.format(format, DateTimeZone::utcTz);
}

} // namespace

void Massmail::buildRules()
{
    const char* invalid = "Invalid input";
    _rules = {
        {"senderAddress", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_senderAddress, &Massmail::senderAddress,
         FormCheck::regex(kMmAddress255), {}},
        {"senderName", TYPE_STRING, nullptr, FLAG_REQUIRED, invalid, &_senderName, &Massmail::senderName,
         FormCheck::regex(kMmOneLine), {}},
        {"subject", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, invalid, &_subject, &Massmail::subject,
         FormCheck::regex(kMmOneLine), {}},
        {"message", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, invalid, &_message, &Massmail::message,
         FormCheck::regex(kMmMultiLine), {}},
        {"recipient", TYPE_GROUP, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, invalid, nullptr, {}, FormCheck::none(),
         {
             {"address", TYPE_STRING, nullptr, FLAG_HIDDEN, invalid, &_recipientAddress, &Massmail::recipient_address,
              FormCheck::regex(kMmAddress250), {}},
             {"allContractingParties", TYPE_BOOL, nullptr, FLAG_HIDDEN, invalid, &_allContractingParties,
              &Massmail::recipient_allContractingParties, FormCheck::none(), {}},
             {"allOtherUsers", TYPE_BOOL, nullptr, FLAG_HIDDEN, invalid, &_allOtherUsers,
              &Massmail::recipient_allOtherUsers, FormCheck::none(), {}},
         }},
        {"filter", TYPE_GROUP, nullptr, FLAG_REQUIRED | FLAG_HIDDEN, invalid, nullptr, {}, FormCheck::none(),
         {
             {"includeResellerCust", TYPE_BOOL, nullptr, FLAG_HIDDEN, invalid, &_includeResellerCust,
              &Massmail::filter_includeResellerCust, FormCheck::none(), {}},
             {"includeLockedDisabled", TYPE_BOOL, nullptr, FLAG_HIDDEN, invalid, &_includeLockedDisabled,
              &Massmail::filter_includeLockedDisabled, FormCheck::none(), {}},
             {"webserver", TYPE_STRING, nullptr, FLAG_ARRAY | FLAG_HIDDEN, invalid, &_webservers,
              &Massmail::filter_webserver, FormCheck::regex(kMmHostId), {}},
             {"mailserver", TYPE_STRING, nullptr, FLAG_ARRAY | FLAG_HIDDEN, invalid, &_mailservers,
              &Massmail::filter_mailserver, FormCheck::regex(kMmHostId), {}},
             {"dbserver", TYPE_STRING, nullptr, FLAG_ARRAY | FLAG_HIDDEN, invalid, &_dbservers,
              &Massmail::filter_dbserver, FormCheck::regex(kMmHostId), {}},
         }},
    };
}

Massmail::Massmail(DB::Connection& conn, const UserInfo& caller)
    : Object<Massmail>(_rules, caller.getLanguage())
{
    buildRules();
    const PanelMailSettings settings(conn, caller.getCustomerId(), caller.getLanguage());
    _senderAddress = settings.getSenderAddress();
    _senderName = settings.getSenderName();
}

Massmail::Massmail(const nlohmann::json& input, const std::string& language)
    : Object<Massmail>(_rules, language)
{
    buildRules();
    fromJson(input, 0, true);
    // An address refused by its pattern has its own error already; "Missing
    // input" would tell the caller it gave none.
    const bool recipientRefused = errors.is_object() && errors.contains("recipient");
    if (!_allContractingParties && !_allOtherUsers && _recipientAddress.empty() && !recipientRefused) {
        for (const char* key : {"allOtherUsers", "allContractingParties", "address"})
            setError(key, std::vector<const char*>{"recipient", key}, tr("Missing input"));
    }
    throwOnError();
    _testMail = !_recipientAddress.empty() && !_allContractingParties && !_allOtherUsers;
}

Massmail::operator nlohmann::json() const
{
    return toJson(_rules, {});
}

std::unique_ptr<DB::Statement> Massmail::getExecutedAddrStmt(DB::Connection& conn, unsigned long customerId,
                                                             bool count, bool details) const
{
    uint64_t left = 0, right = 0;
    uint32_t level = 0;
    {
        auto s = conn.prepare("SELECT CUST_IDLEVEL, CUST_IDLEFT, CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=:1");
        const uint64_t id = customerId;
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return nullptr;
        level = row->uint32("CUST_IDLEVEL") + 1;
        left = row->uint64("CUST_IDLEFT");
        right = row->uint64("CUST_IDRIGHT");
    }
    std::string sql = count     ? "SELECT COUNT(DISTINCT CON_EMAIL) AS ADDRCOUNT"
                      : details ? "SELECT DISTINCT CUST_CID, CON_EMAIL, CON_TYPE, CON_SALUTATION, CON_TITLE, "
                                  "CON_FIRSTNAME, CON_LASTNAME, CON_COMPANY"
                                : "SELECT DISTINCT CON_EMAIL";
    sql += " FROM CUSTOMERS ";
    if (_allOtherUsers)
        sql += "LEFT JOIN USERS ON (CUST_ID=U_CUSTOMERID) ";
    if (_allContractingParties || _allOtherUsers) {
        sql += "LEFT JOIN CONTACTS ON (";
        if (_allContractingParties)
            sql += "CUST_ADMIN_C=CON_ID";
        if (_allContractingParties && _allOtherUsers)
            sql += " OR ";
        if (_allOtherUsers)
            sql += "U_CONTACTID=CON_ID";
        sql += ")";
    }
    const bool servers = !_webservers.empty() || !_mailservers.empty() || !_dbservers.empty();
    if (servers)
        sql += ", HOSTINGCONTRACTS, SERVERS ";
    sql += " WHERE CUST_IDLEFT >= :1 AND CUST_IDRIGHT <= :2";
    unsigned next = 3;
    if (!_includeResellerCust)
        sql += " AND CUST_IDLEVEL=:" + std::to_string(next++);
    if (!_includeLockedDisabled)
        sql += " AND CUST_LOCKED < 2";
    std::vector<std::string> hostIds;
    if (servers) {
        sql += " AND CUST_ID=HC_CUSTOMERID AND (";
        const std::pair<const std::vector<std::string>*, const char*> roles[] = {
            {&_webservers, "HC_SERVERID=SRV_ID"}, {&_mailservers, "HC_MAILSERVERID=SRV_ID"},
            {&_dbservers, "HC_DBSERVERID=SRV_ID"}};
        bool first = true;
        for (const auto& [list, condition] : roles) {
            if (list->empty())
                continue;
            if (!first)
                sql += " OR ";
            sql += condition;
            first = false;
            for (const std::string& id : *list)
                if (std::find(hostIds.begin(), hostIds.end(), id) == hostIds.end())
                    hostIds.push_back(id);
        }
        sql += ") AND (";
        for (size_t i = 0; i < hostIds.size(); ++i)
            sql += (i ? " OR SRV_HOSTID=:" : "SRV_HOSTID=:") + std::to_string(next++);
        sql += ")";
    }
    sql += " AND CON_EMAIL IS NOT NULL AND CON_EMAIL <> ''";
    if (!count)
        sql += " ORDER BY CON_EMAIL";

    auto s = conn.prepare(sql.c_str());
    s->bindUInt64(&left);
    s->bindUInt64(&right);
    if (!_includeResellerCust)
        s->bindUInt32(&level);
    for (const std::string& id : hostIds)
        s->bindString(id.c_str());
    s->execute();
    return s;
}

void Massmail::sendMail(const HtmlMail& mail, const PanelMailSettings& settings, const Completion& done, bool tenant)
{
    if (settings.getMethod() == "sendmail") {
        MailTransportSendmail transport("/usr/sbin/sendmail");
        mail.send(transport);
        return;
    }
    panelsmtp::Account account = panelsmtp::accountOf(settings);
    // A test mail of a caller who is not the administrator is judged as a
    // reseller's, whoever's settings it tries.
    if (tenant)
        account.owner = panelsmtp::Owner::BelowProvider;
    const unsigned long id = common::Util::getRandom();
    const std::unique_ptr<MailTransportSmtp> transport = panelsmtp::open(account, id, done);
    transport->enableLog();
    Log::logf(Log::INFO, 0, nullptr, 0, "Starting to send email (smtp) %lu", id);
    mail.send(*transport);
}

nlohmann::json Massmail::send(DB::Connection& conn, const UserInfo& caller, bool preview, bool log,
                              const TestMailAnswer& answer)
{
    const PanelMailSettings settings(conn, caller.getCustomerId(), "en");
    if (_testMail)
        return sendTestMail(conn, caller, settings, preview, log, answer);
    return sendBulk(conn, caller, settings, preview);
}

nlohmann::json Massmail::sendTestMail(DB::Connection& conn, const UserInfo& caller, const PanelMailSettings& settings,
                                      bool preview, bool log, const TestMailAnswer& answer)
{
    if (preview)
        return {{"recipients", 1}, {"sent", false}};
    const bool tenant = !caller.hasPermission(Rights::PANEL_ADMIN);
    if (tenant && settings.getMethod() == "smtp") {
        // Resolves the name: no transaction is open here.
        PanelMailSettings checked(settings);
        checked.checkTenantSmtpHost();
    }
    HtmlMail mail(conn, caller.getCustomerId());
    mail.setFooter(settings.getFooter());
    mail.setFrom(_senderAddress, _senderName);
    mail.setSubject(_subject);
    mail.addTo(_recipientAddress, "");
    mail.render(_message);
    const PanelMailSettings::Hearing hearing = PanelMailSettings::hearingOf(caller);
    Completion done = [answer, log, hearing](unsigned long id, bool success,
                                             std::unique_ptr<MailTransportSmtp::SmtpConnection> connection) {
        mmAnswerTestMail(answer, log, hearing, id, success, std::move(connection));
    };
    sendMail(mail, settings, done, tenant);
    if (answer && settings.getMethod() == "smtp")
        return nullptr;
    return {{"recipients", 1}, {"sent", true}};
}

nlohmann::json Massmail::sendBulk(DB::Connection& conn, const UserInfo& caller, const PanelMailSettings& settings,
                                  bool preview)
{
    const bool personal =
        _message.find("###CUSTOMERID###") != std::string::npos || _message.find("###NAME###") != std::string::npos;
    const unsigned long customer = caller.getCustomerId();
    uint64_t count = 0;
    uint64_t skipped = 0;
    std::string list;
    {
        MassmailStmt s = getExecutedAddrStmt(conn, customer, preview, personal);
        MailSpooler spool(conn, customer);
        if (s && preview) {
            if (DB::Row* row = s->fetchRow())
                count = row->uint64("ADDRCOUNT");
        } else if (s) {
            while (DB::Row* row = s->fetchRow()) {
                const std::string address = mmColumn(row, "CON_EMAIL");
                std::string text = _message;
                StringUtil::replaceAll("###TS###", mmTimeStamp(caller, language), text);
                std::string name;
                if (personal) {
                    name = mmRecipientName(row);
                    StringUtil::replaceAll("###CUSTOMERID###", mmColumn(row, "CUST_CID"), text);
                    StringUtil::replaceAll("###NAME###", name, text);
                }
                HtmlMail mail(conn, customer);
                mail.setFooter(settings.getFooter());
                mail.setFrom(_senderAddress, _senderName);
                mail.setSubject(_subject);
                try {
                    // A stored address that cannot stand in a header (a line
                    // break, a control byte) is left out, not written.
                    mail.addTo(address, "");
                } catch (const Mail::MailException&) {
                    ++skipped;
                    continue;
                }
                ++count;
                list += personal ? name + " (" + address + ")\n" : address + "\n";
                mail.render(text);
                mail.send(spool);
            }
        }
    }
    // A count sends nothing and says so, as the test mail's preview does.
    if (preview)
        return {{"recipients", count}, {"sent", false}};
    if (skipped)
        Log::logf(Log::WARNING, 0, nullptr, 0, "Mass mail of customer %lu: %lu stored addresses left out", customer,
                  static_cast<unsigned long>(skipped));
    // Who wrote to how many is on record; the spool's pace is the bound.
    const std::string record = _senderAddress + ", " + std::to_string(count) + " recipients";
    DbLog::log(conn, caller, LogEvents::MASS_MAIL_SENT, DbLog::LEVEL_INFO, "Mass mail sent", record);

    const std::string& lang = caller.getLanguage();
    HtmlMail report(conn, customer);
    report.setFooter(settings.getFooter());
    report.setFrom(_senderAddress, _senderName);
    report.setSubject("[" + std::string(I18n::gettext(lang, "Report")) + "] " + _subject);
    report.addTo(_senderAddress, _senderName);
    report.render(std::string(I18n::gettext(lang, "The mass mail has been sent to the following recipients:")) +
                  "\n\n" + list + "\n\n" + I18n::gettext(lang, "This message was sent:") + "\n\n" + _message);
    nlohmann::json result = {{"recipients", count}, {"sent", true}};
    // Every recipient's mail is queued and on record by now: a report that
    // cannot go (no local mail daemon, say) must not turn that into a
    // failure, or a person who sends again doubles every mail.
    try {
        sendMail(report, settings,
                 [](unsigned long id, bool success, std::unique_ptr<MailTransportSmtp::SmtpConnection> connection) {
                     mmLogTransfer(id, success, connection.get());
                 },
                 false);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Mass mail of customer %lu: the report to %.255s was not sent: %.300s",
                  customer, _senderAddress.c_str(), e.what());
        result["reportSent"] = false;
    }
    return result;
}

} // namespace Objects
