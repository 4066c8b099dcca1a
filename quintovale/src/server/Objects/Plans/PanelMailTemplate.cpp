/*
 * Reads one template and the customer's version of it in a single query, and keeps both texts. The
 * getters then choose between them by one flag, so subject and message come from the same version.
 */
#include "server/Objects/Plans/PanelMailTemplate.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <memory>

namespace Objects {

PanelMailTemplate::PanelMailTemplate(DB::Connection& conn, uint64_t customerId, const std::string& name,
                                     const std::string& templateLanguage, const std::string& language)
{
    // Customer and language are tested in the join, not in WHERE: a template without a version for
    // them still returns its row, with the CMT columns NULL.
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT * FROM MAILTEMPLATES LEFT JOIN CUSTMAILTEMPLATES ON (MT_ID=CMT_TEMPLATEID AND "
                     "CMT_CUSTOMERID=:1 AND CMT_LANGUAGE=:2) WHERE MT_NAME=:3"));
    s->bindUInt64(&customerId);
    s->bindString(templateLanguage.c_str());
    s->bindString(name.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "PanelMailTemplate", name);
    auto text = [row](const char* column) {
        const char* v = row->isNull(column) ? nullptr : row->string(column);
        return std::string(v ? v : "");
    };
    _defaultSubject = I18n::gettext(templateLanguage, text("MT_SUBJECT").c_str());
    _defaultMessage = I18n::gettext(templateLanguage, text("MT_MESSAGE").c_str());
    // NULL here can mean that the customer has no version of their own, which counts as disabled.
    _enabled = !row->isNull("CMT_ENABLED") && row->uint32("CMT_ENABLED") != 0;
    _subject = text("CMT_SUBJECT");
    _message = text("CMT_MESSAGE");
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
