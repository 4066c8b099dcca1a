#include "server/Objects/PanelMail/PanelMailTemplate.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

namespace {

using MailTemplateStmt = std::unique_ptr<DB::Statement>;

const char* const kMailTemplateMessage = "(*UTF8)(?s)^(?=.{1,8192}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";
const char* const kMailTemplateSubject = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

MailTemplateStmt selectMailTemplate(DB::Connection& conn, const uint64_t* customerId, const std::string& language,
                    const std::string& name)
{
    auto s = conn.prepare("SELECT * FROM MAILTEMPLATES LEFT JOIN CUSTMAILTEMPLATES ON (MT_ID=CMT_TEMPLATEID AND "
                          "CMT_CUSTOMERID=:1 AND CMT_LANGUAGE=:2) WHERE MT_NAME=:3");
    s->bindUInt64(customerId);
    s->bindString(language.c_str());
    s->bindString(name.c_str());
    s->execute();
    return s;
}

std::string mailTemplateText(DB::Row* row, const char* column)
{
    return row->isNull(column) ? std::string() : std::string(row->string(column));
}

} // namespace

PanelMailTemplate::PanelMailTemplate(DB::Connection& conn, uint64_t customerId, const std::string& name,
                                     const std::string& templateLanguage, const std::string& language)
    : DbObject(_rules, language), _templateName(name), _templateLanguage(templateLanguage)
{
    _rules = {
        {"enabled", TYPE_BOOL, nullptr, 0, "Invalid input", &_enabled, &PanelMailTemplate::enabled,
         FormCheck::none(), {}},
        {"message", TYPE_STRING, nullptr, 0, "Invalid input", &_message, &PanelMailTemplate::message,
         FormCheck::regex(kMailTemplateMessage), {}},
        {"subject", TYPE_STRING, nullptr, 0, "Invalid input", &_subject, &PanelMailTemplate::subject,
         FormCheck::regex(kMailTemplateSubject), {}},
    };
    MailTemplateStmt s = selectMailTemplate(conn, &customerId, templateLanguage, name);
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(I18n::gettext(language, "Object not found or not authorised for it"));
    _defaultMessage = I18n::gettext(templateLanguage, mailTemplateText(row, "MT_MESSAGE").c_str());
    _defaultSubject = I18n::gettext(templateLanguage, mailTemplateText(row, "MT_SUBJECT").c_str());
    _enabled = !row->isNull("CMT_ENABLED") && row->uint32("CMT_ENABLED") == 1;
    _message = mailTemplateText(row, "CMT_MESSAGE");
    _subject = mailTemplateText(row, "CMT_SUBJECT");
}

std::vector<PanelMailTemplate::templateInfo> PanelMailTemplate::getList(DB::Connection& conn,
                                                                        const std::string& language)
{
    auto s = conn.prepare("SELECT MT_NAME, MT_TITLE, MT_DESCRIPTION FROM MAILTEMPLATES ORDER BY MT_TITLE");
    s->execute();
    std::vector<templateInfo> list;
    while (DB::Row* row = s->fetchRow())
        list.push_back({mailTemplateText(row, "MT_NAME"), I18n::gettext(language, mailTemplateText(row, "MT_TITLE").c_str()),
                        I18n::gettext(language, mailTemplateText(row, "MT_DESCRIPTION").c_str())});
    return list;
}

void PanelMailTemplate::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void PanelMailTemplate::save(DB::Connection& conn, UserInfo& user)
{
    // The caller's customer, whatever customer the object was loaded for.
    const uint64_t customerId = user.getCustomerId();
    uint64_t templateId = 0;
    bool hasOverride = false;
    {
        MailTemplateStmt s = selectMailTemplate(conn, &customerId, _templateLanguage, _templateName);
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(
                I18n::gettext(user.getLanguage(), "Object not found or not authorised for it"));
        templateId = row->uint64("MT_ID");
        hasOverride = !row->isNull("CMT_CUSTOMERID");
    }
    if (_enabled) {
        // The caller's own version: made the first time, changed after.
        auto s = conn.prepare(
            hasOverride ? "UPDATE CUSTMAILTEMPLATES SET CMT_SUBJECT=:1, CMT_MESSAGE=:2, CMT_ENABLED=1 WHERE "
                          "CMT_CUSTOMERID=:3 AND CMT_TEMPLATEID=:4 AND CMT_LANGUAGE=:5"
                        : "INSERT INTO CUSTMAILTEMPLATES (CMT_SUBJECT, CMT_MESSAGE, CMT_CUSTOMERID, CMT_TEMPLATEID, "
                          "CMT_LANGUAGE, CMT_ENABLED) VALUES (:1, :2, :3, :4, :5, 1)");
        s->bindString(_subject.c_str());
        s->bindString(_message.c_str());
        s->bindUInt64(&customerId);
        s->bindUInt64(&templateId);
        s->bindString(_templateLanguage.c_str());
        s->execute();
    } else if (hasOverride) {
        auto s = conn.prepare("UPDATE CUSTMAILTEMPLATES SET CMT_ENABLED=0 WHERE CMT_CUSTOMERID=:1 AND "
                              "CMT_TEMPLATEID=:2 AND CMT_LANGUAGE=:3");
        s->bindUInt64(&customerId);
        s->bindUInt64(&templateId);
        s->bindString(_templateLanguage.c_str());
        s->execute();
    }
}

PanelMailTemplate::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    out["default"] = {{"message", _defaultMessage}, {"subject", _defaultSubject}};
    return out;
}

const std::string& PanelMailTemplate::getMailSubject() const
{
    return _enabled ? _subject : _defaultSubject;
}

const std::string& PanelMailTemplate::getMailMessage() const
{
    return _enabled ? _message : _defaultMessage;
}

} // namespace Objects
