#include "server/WebApp/MailEndpoints.h"

#include "common/Xml.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/HostNames.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/LogThrottle.h"
#include "libtessel/Util/StringUtil.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace App {

const char* const kMailAddressPattern =
    "(?is)(?=^.{0,200}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)+"
    "[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";

namespace {

enum class Incoming { IMAP, POP3 };

// The incoming protocols of a mode, in the order clients should try them.
std::vector<Incoming> incomingOf(const std::string& mode)
{
    if (mode == "pop3-imap")
        return {Incoming::POP3, Incoming::IMAP};
    if (mode == "pop3-only")
        return {Incoming::POP3};
    return {Incoming::IMAP};
}

int port(Incoming kind, bool ssl)
{
    if (kind == Incoming::IMAP)
        return ssl ? 993 : 143;
    return ssl ? 995 : 110;
}

std::string incomingServer(Incoming kind, const std::string& host, int portNumber, const char* socketType,
                           const char* authentication)
{
    return std::string("<incomingServer type=\"") + (kind == Incoming::IMAP ? "imap" : "pop3") + "\"><hostname>" +
           host + "</hostname><port>" + std::to_string(portNumber) + "</port><socketType>" + socketType +
           "</socketType><username>%EMAILADDRESS%</username><authentication>" + authentication +
           "</authentication></incomingServer>";
}

std::string outgoingServer(const std::string& host, int portNumber, const char* socketType, const char* authentication)
{
    return "<outgoingServer type=\"smtp\"><hostname>" + host + "</hostname><port>" + std::to_string(portNumber) +
           "</port><socketType>" + socketType + "</socketType><username>%EMAILADDRESS%</username><authentication>" +
           authentication + "</authentication></outgoingServer>";
}

std::string protocol(const char* type, const std::string& host, int portNumber, const std::string& login,
                     const char* security, bool smtp)
{
    return std::string("<Protocol><Type>") + type + "</Type><Server>" + host + "</Server><Port>" +
           std::to_string(portNumber) + "</Port><LoginName>" + login + "</LoginName><SPA>off</SPA>" + security +
           "<AuthRequired>on</AuthRequired>" + (smtp ? "<UsePOPAuth>on</UsePOPAuth>" : "") + "</Protocol>";
}

const char* typeName(Incoming kind)
{
    return kind == Incoming::IMAP ? "IMAP" : "POP3";
}

void answerXml(HttpRequest& request, const std::string& body)
{
    HttpResponse response(request);
    response.contentType("text/xml");
    response.add(body);
    request.answer(response);
}

[[noreturn]] void refuse(const std::string& language)
{
    throw Http::exception(Http::NOT_FOUND, I18n::gettext(language, "Object not found or not authorised for it"));
}

// The translated text names the element in place of its "%s"; a
// catalogue's text is never used as a format.
[[noreturn]] void missingElement(const std::string& language, const char* name)
{
    std::string text = I18n::gettext(language, "No '%s' entity found in XML");
    if (const size_t at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, name);
    throw Http::exception(Http::BAD_REQUEST, text);
}

// Anybody may ask, as often as they like: one line a second about
// addresses whose domain serves no zone, with the number left out since.
void logNoZone(const std::string& domain)
{
    static LogThrottle throttle;
    unsigned long unlogged = 0;
    if (!throttle.admit(unlogged))
        return;
    Log::logf(Log::INFO, 0, nullptr, 0, "Mail client configuration: no zone serves '%s' (%lu more since the last line)",
              StringUtil::hexEscapeNonPrintable(domain.substr(0, 255)).c_str(), unlogged);
}

} // namespace

bool EmailAutodiscover::lookupEmailConfig(DB::Connection& db, const std::string& address, config* out,
                                          const std::string& language)
{
    const Objects::Mailbox mailbox(db, address, language);
    const Objects::SmtpServer smtp = mailbox.getSmtpServer(db);
    const Objects::ImapServer imap = mailbox.getImapServer(db);
    // A mailbox whose domain has no zone (removed, disabled, never made
    // here) has nothing to describe: no configuration, as for an address
    // that may not be configured.
    std::pair<uint64_t, uint64_t> ids;
    try {
        ids = Objects::HostNames::getIdsByName(db, 0, mailbox.getDomain(), language, true, 0);
    } catch (const std::runtime_error&) {
        logNoZone(mailbox.getDomain());
        return false;
    }
    const auto [domainId, subdomainId] = ids;
    const Objects::Domain domain(db, domainId, language);
    const Objects::Subdomain subdomain(db, domain, subdomainId, language);

    const std::string mode = mailbox.getAutoConfig();
    if (mode == "disabled" || !subdomain.getAutoConfig() || !smtp.discovery())
        return false;
    out->smtpHost = smtp.getServerName();
    out->smtpTls = smtp.hasTlsCert();
    out->smtpSsl = out->smtpTls && smtp.implicitTls();
    out->incomingHost = imap.getServerName();
    out->incomingTls = imap.hasTlsCert();
    out->incomingSsl = out->incomingTls && imap.imaps();
    out->clearTextPasswords = imap.noCram();
    out->mode = mode;
    out->mailServerId = smtp.getId();
    out->domain = mailbox.getDomain();
    return true;
}

std::string EmailAutodiscover::clientConfigXml(const config& c)
{
    const char* auth = c.clearTextPasswords ? "password-cleartext" : "password-encrypted";
    const std::string domain = StringUtil::escapeHtml(c.domain);
    const std::string in = StringUtil::escapeHtml(c.incomingHost);
    const std::string out = StringUtil::escapeHtml(c.smtpHost);
    const std::vector<Incoming> kinds = incomingOf(c.mode);

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clientConfig version=\"1.1\"><emailProvider id=\"" +
                      domain + "\"><domain>" + domain + "</domain>";
    for (Incoming k : kinds)
        xml += incomingServer(k, in, port(k, false), c.incomingTls ? "STARTTLS" : "plain", auth);
    if (c.incomingTls && c.incomingSsl)
        for (Incoming k : kinds)
            xml += incomingServer(k, in, port(k, true), "SSL", auth);
    xml += outgoingServer(out, 587, c.smtpTls ? "STARTTLS" : "plain", auth);
    if (c.smtpTls && c.smtpSsl)
        xml += outgoingServer(out, 465, "SSL", auth);
    xml += "</emailProvider></clientConfig>\n";
    return xml;
}

std::string EmailAutodiscover::autodiscoverXml(const config& c, const std::string& address)
{
    const std::string login = StringUtil::escapeHtml(address);
    const std::string in = StringUtil::escapeHtml(c.incomingHost);
    const std::string out = StringUtil::escapeHtml(c.smtpHost);
    const std::vector<Incoming> kinds = incomingOf(c.mode);

    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006\">\n"
                      "<Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/"
                      "2006a\"><Account><AccountType>email</AccountType><Action>settings</Action>";
    if (c.incomingTls) {
        if (c.incomingSsl)
            for (Incoming k : kinds)
                xml += protocol(typeName(k), in, port(k, true), login, "<SSL>on</SSL>", false);
        for (Incoming k : kinds)
            xml += protocol(typeName(k), in, port(k, false), login, "<Encryption>TLS</Encryption>", false);
    } else {
        for (Incoming k : kinds)
            xml += protocol(typeName(k), in, port(k, false), login, "<Encryption>off</Encryption>", false);
    }
    if (c.smtpTls) {
        if (c.smtpSsl)
            xml += protocol("SMTP", out, 465, login, "<SSL>on</SSL>", true);
        xml += protocol("SMTP", out, 587, login, "<Encryption>TLS</Encryption>", true);
    } else {
        xml += protocol("SMTP", out, 587, login, "<Encryption>off</Encryption>", true);
    }
    xml += "</Account></Response></Autodiscover>\n";
    return xml;
}

void EmailAutodiscover::get(HttpRequest& request)
{
    const std::string address = request.getParam("emailaddress", kMailAddressPattern);
    const std::string language = request.getLanguage();
    config c;
    {
        DB::Connection db = DbPool::getConnection();
        if (!lookupEmailConfig(db, address, &c, language))
            refuse(language);
    }
    answerXml(request, clientConfigXml(c));
}

void EmailAutodiscover::post(HttpRequest& request)
{
    const std::string language = request.getLanguage();
    // The XML reader refuses document types (so no entity is ever expanded
    // or fetched) and bounds the nesting; the body is bounded by the HTTP
    // reader.
    const auto& body = request.getData();
    // A body that is no well-formed document is the client's error, not
    // the server's: answered 400 with the parser's message.
    std::unique_ptr<Xml> parsed;
    try {
        parsed = std::make_unique<Xml>(std::string(body.begin(), body.end()));
    } catch (const std::runtime_error& e) {
        throw Http::exception(Http::BAD_REQUEST, e.what());
    }
    const Xml& doc = *parsed;
    const Xml::Node* root = doc.getRoot();
    if (!root || root->getName() != "Autodiscover")
        missingElement(language, "Autodiscover");
    const Xml::Node* inner = root->findNode("Request");
    if (!inner)
        missingElement(language, "Request");
    const Xml::Node* node = inner->findNode("EMailAddress");
    if (!node)
        missingElement(language, "EMailAddress");
    const std::string address = node->getTxt();
    config c;
    {
        DB::Connection db = DbPool::getConnection();
        if (!lookupEmailConfig(db, address, &c, language))
            refuse(language);
    }
    answerXml(request, autodiscoverXml(c, address));
}

} // namespace App
