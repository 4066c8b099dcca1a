#pragma once
// The panel's own notification mails: one text in a small Markdown dialect
// becomes an HTML part (inside the panel's mail template, with the logo of
// the responsible reseller inline) and a plain-text alternative.
//
// An HtmlMail lives for one mail on the thread that builds it: construct,
// set sender, recipients and subject, optionally the footer, render once,
// send once. The resource archive is shared through CdbCache, whose look-ups
// lock on their own.

#include "libtessel/Util/Mail.h"
#include "libtessel/Util/MailTransport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace DB {
class Connection;
}
class HttpRequest;

namespace Objects {
class Contact;
class PanelMailSettings;
class User;
} // namespace Objects

class HtmlMail : public Mail {
public:
    // The mail template of the resource archive and the logo of the nearest
    // reseller at or above the customer. Throws when the resource directory
    // cannot be resolved or the archive cannot be opened.
    HtmlMail(DB::Connection& conn, unsigned long customerId);

    void setFooter(std::string footer) { _footer = std::move(footer); }

    // Builds the MIME body; the subject must be set before, the template
    // shows it. Without a template in the archive the body is left alone.
    void render(const std::string& markdown);

    // The dialect's plain-text and HTML forms; both outputs must be given.
    // Caller's HTML passes into the HTML form unchanged.
    static void renderMd(const std::string& markdown, std::string* text, std::string* html);

    // Composes and sends one mail with the mail settings of the customer's
    // reseller (or of its direct owner); without such settings nothing is
    // sent. "###IP###", "###URL###" and "###TS###" in text are filled.
    // Failures (missing sender, the SMTP host's connection limit, sendmail
    // errors, database errors) reach the caller; an SMTP transfer that
    // fails later is only logged.
    static void sendMail(DB::Connection& conn, unsigned long customerId, const std::string& toName,
                         const std::string& toAddress, const std::string& subject, std::string text,
                         const std::string& language, const std::string& timeZone, const std::string& ip,
                         const std::string& baseUrl);

    // A mail composed with the database and handed over without it: the
    // sendmail child and the SMTP dialogue last as long as their peer
    // wants, and a request that held its connection across them held back
    // every writer behind it (SQLite has one). The caller gives the
    // connection back, then delivers. Empty where sendMail sends nothing.
    class Composed {
    public:
        Composed();
        Composed(Composed&&) noexcept;
        Composed& operator=(Composed&&) noexcept;
        ~Composed();
        explicit operator bool() const { return _mail != nullptr; }
        // By the settings' method (see HtmlMail::deliver); nothing for an
        // empty one. Once: a second call sends nothing.
        void deliver();
        // deliver() once the calling thread holds no connection of the pool
        // (at once when it holds none), for a sender whose callers hold one:
        // a failure is logged with what the mail is. notTaken runs (with no
        // connection held) when the mail server never took the mail: it
        // could not be handed over, or SMTP failed in the background.
        void deliverOnceGivenBack(const std::string& what, std::function<void()> notTaken = {});

    private:
        friend class HtmlMail;
        std::unique_ptr<HtmlMail> _mail;
        std::unique_ptr<Objects::PanelMailSettings> _settings;
    };
    // What the sendMail of the same arguments sends, not yet sent.
    static Composed compose(DB::Connection& conn, unsigned long customerId, const std::string& toName,
                            const std::string& toAddress, const std::string& subject, std::string text,
                            const std::string& language, const std::string& timeZone, const std::string& ip,
                            const std::string& baseUrl);
    static Composed compose(DB::Connection& conn, const HttpRequest& request, const Objects::User& user,
                            const std::string& subject, const std::string& text, const Objects::Contact* contact);
    static Composed compose(DB::Connection& conn, const HttpRequest& request, uint64_t userId,
                            const std::string& subject, const std::string& text);

    // The same for a panel user: to the contact when given, else to the
    // user's own contact row (nothing is sent without an address there);
    // language and time zone of the user, peer address and base URL of the
    // request.
    static void sendMail(DB::Connection& conn, const HttpRequest& request, const Objects::User& user,
                         const std::string& subject, const std::string& text, const Objects::Contact* contact);
    // The user by id; a user that does not exist gets no mail.
    static void sendMail(DB::Connection& conn, const HttpRequest& request, uint64_t userId,
                         const std::string& subject, const std::string& text);

    // Hands the rendered mail over by the settings' method: the sendmail
    // program (done when it returns), or SMTP in the background with the
    // outcome logged; failed runs on the loop thread when that failed. An
    // SMTP host with all its connections busy is waited for (off the loop
    // thread), as long as one of them can last.
    void deliver(const Objects::PanelMailSettings& settings, std::function<void()> failed = {}) const;
    // The SMTP transport's TLS mode for the settings' encryption.
    static MailTransportSmtp::TlsModes smtpTlsMode(const Objects::PanelMailSettings& settings);

    const std::string& getLogo() const { return _logo; }
    bool hasTemplate() const { return !_template.empty(); }

private:
    std::string _footer;
    std::string _template;
    std::string _logo;
};
