#include "server/WebApp/MailEndpoints.h"

#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Tls/TlsCert.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UUID.h"

#include <optional>

namespace App {

namespace {

std::string key(int indent, const char* name)
{
    return std::string(indent, ' ') + "<key>" + name + "</key>\n";
}

std::string string(int indent, const char* name, const std::string& value)
{
    return key(indent, name) + std::string(indent, ' ') + "<string>" + value + "</string>\n";
}

std::string integer(int indent, const char* name, int value)
{
    return key(indent, name) + std::string(indent, ' ') + "<integer>" + std::to_string(value) + "</integer>\n";
}

std::string boolean(int indent, const char* name, bool value)
{
    return key(indent, name) + std::string(indent, ' ') + (value ? "<true/>\n" : "<false/>\n");
}

} // namespace

std::string MobileConfig::profile(const std::string& address, const std::string& mode, const std::string& imapHost,
                                  const std::string& smtpHost)
{
    const std::string addr = StringUtil::escapeHtml(address);
    // Host names are escaped as well: one with "&" or "<" would otherwise
    // make the whole profile unreadable.
    const std::string incoming = StringUtil::escapeHtml(imapHost);
    const std::string outgoing = StringUtil::escapeHtml(smtpHost);
    const bool pop = mode == "pop3-imap" || mode == "pop3-only";
    const UUIDv4 outerUuid;
    const UUIDv4 innerUuid;

    std::string p = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\">\n"
                    "<dict>\n";
    p += key(4, "PayloadContent");
    p += "    <array>\n        <dict>\n";
    p += string(12, "EmailAccountDescription", addr);
    p += string(12, "EmailAccountType", pop ? "EmailTypePOP" : "EmailTypeIMAP");
    p += string(12, "EmailAddress", addr);
    p += string(12, "IncomingMailServerAuthentication", "EmailAuthPassword");
    p += string(12, "IncomingMailServerHostName", incoming);
    p += integer(12, "IncomingMailServerPortNumber", pop ? 995 : 993);
    p += boolean(12, "IncomingMailServerUseSSL", true);
    p += string(12, "IncomingMailServerUsername", addr);
    p += string(12, "IncomingPassword", "");
    p += string(12, "OutgoingMailServerAuthentication", "EmailAuthPassword");
    p += string(12, "OutgoingMailServerHostName", outgoing);
    p += integer(12, "OutgoingMailServerPortNumber", 587);
    p += boolean(12, "OutgoingMailServerUseSSL", true);
    p += string(12, "OutgoingMailServerUsername", addr);
    p += boolean(12, "OutgoingPasswordSameAsIncomingPassword", true);
    p += string(12, "PayloadDescription", "Configures email account.");
    p += string(12, "PayloadDisplayName", addr);
    p += string(12, "PayloadIdentifier", addr);
    p += string(12, "PayloadOrganization", "Quintovale\u00ae");
    p += string(12, "PayloadType", "com.apple.mail.managed");
    p += string(12, "PayloadUUID", innerUuid.str());
    p += integer(12, "PayloadVersion", 1);
    p += boolean(12, "disableMailRecentsSyncing", false);
    p += "        </dict>\n    </array>\n";
    p += string(4, "PayloadDescription", "iOS Configuration Profile for mailbox " + addr);
    p += string(4, "PayloadDisplayName", "E-Mail " + addr);
    p += string(4, "PayloadIdentifier", outgoing);
    p += string(4, "PayloadOrganization", "Quintovale\u00ae");
    p += boolean(4, "PayloadRemovalDisallowed", false);
    p += string(4, "PayloadType", "Configuration");
    p += string(4, "PayloadUUID", outerUuid.str());
    p += integer(4, "PayloadVersion", 1);
    p += "</dict>\n</plist>\n";
    return p;
}

std::string MobileConfig::fileName(const std::string& address)
{
    std::string name = address;
    for (char& c : name)
        if (c == '@')
            c = '_';
    return "\"" + StringUtil::quoteEscape(name + ".mobileconfig") + "\"";
}

void MobileConfig::get(HttpRequest& request)
{
    const std::string address = request.uriVar("addr");
    const std::string language = request.getLanguage();
    std::string body;
    {
        DB::Connection db = DbPool::getConnection();
        const Objects::Mailbox mailbox(db, address, language);
        const Objects::SmtpServer smtp = mailbox.getSmtpServer(db);
        if (!smtp.discovery()) {
            Log::log(Log::INFO, 0, nullptr, 0, "E-mail AutoConfig feature not enabled for mail server");
            throw Http::exception(Http::NOT_FOUND, I18n::gettext(language, "Object not found or not authorised for it"));
        }
        if (mailbox.getAutoConfig() == "disabled") {
            Log::log(Log::INFO, 0, nullptr, 0, "E-mail AutoConfig not enabled for mailbox");
            throw Http::exception(Http::NOT_FOUND, I18n::gettext(language, "Object not found or not authorised for it"));
        }
        const Objects::ImapServer imap = mailbox.getImapServer(db);
        body = profile(address, mailbox.getAutoConfig(), imap.getServerName(), smtp.getServerName());
        // Signed with the SMTP service's certificate when it has one; a
        // certificate that cannot sign fails the request rather than
        // sending the profile unsigned.
        if (smtp.hasTlsCert())
            body = Objects::TlsCert(db, smtp.getTlsCertId(), language).pkcs7Sign(body);
    }
    HttpResponse response(request);
    response.contentType("application/x-apple-aspen-config");
    response.addHeader("Content-Disposition", "attachment; filename=" + fileName(address));
    response.add(body);
    request.answer(response);
}

} // namespace App
