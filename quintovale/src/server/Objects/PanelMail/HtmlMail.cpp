/*
 * Turns one Markdown text into a multipart notification mail and hands it to sendmail or SMTP. The
 * compose() overloads narrow step by step, from a user id to a user to an address, and the last
 * one picks the mail settings, fills the placeholders and renders. The result pairs the mail with
 * its settings, so delivery needs no database connection. Rendering runs regular-expression rules
 * in a fixed order over two copies of the text, one for HTML and one for plain text. Sender,
 * subject and footer have to be set before render(), and render() has to come before deliver().
 */
#include "server/Objects/PanelMail/HtmlMail.h"

#include "common/Util.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/PanelMail/SmtpTranscript.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"
#include "server/Objects/PanelMail/PanelSmtp.h"
#include "server/Objects/Users/User.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/MailTransport.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using Rewrite = std::function<std::string(const RegEx::Matches&)>;

// The archive is named by its directory; every mail shares the one mapping.
Cdb* htmlMailArchive()
{
    const std::string dir = FileUtil::absName((*cfg)["resource_path"], (*cfg)["base_path"]);
    return CdbCache::get(dir + "/qv.res");
}

// A group that did not take part, or one beyond the last that did, is "".
std::string group(const RegEx::Matches& m, size_t i)
{
    return i < m.size() ? m[i] : std::string();
}

// Every rule restarts its search at the start of the text after each
// replacement, so a rule costs rounds times length. Honest input needs a
// round per piece of markup; crafted input (a run of line breaks, which the
// paragraph rule wraps one at a time, or links whose URL holds more link
// syntax and is written twice) would need thousands of rounds over a
// growing text. A rule stops when the text it works on exceeds the size
// bound or the bytes it has searched exceed the work bound; what is left is
// sent as written.
constexpr size_t kRenderLimit = 1 << 20;
// The bound counts bytes searched, not rounds, so short texts get many rounds and long ones few. A
// text of exactly 1 MiB gets 16 searches: 16 times 1,048,577 is 16,777,232, which is past the
// bound of 16,777,216.
constexpr size_t kSearchBudget = 16u << 20;

// Holds the work count of one rule on one text. applyRule() and applyLinks() create a new one per
// call, so a rule that runs out takes nothing from the rules after it.
class RuleBudget {
public:
    // False once the next search would exceed a bound.
    bool next(const std::string& text)
    {
        if (text.size() > kRenderLimit || _searched > kSearchBudget)
            return false;
        // The extra 1 charges a search of an empty text as well, so a rule that kept matching
        // there would still come to an end.
        _searched += text.size() + 1;
        return true;
    }

private:
    size_t _searched = 0;
};

// One rule of the dialect: leftmost match, replace, search again from the
// start, until nothing matches.
void applyRule(const RegEx& re, std::string& text, const Rewrite& rewrite)
{
    RuleBudget budget;
    while (budget.next(text)) {
        RegEx::Matches m = re.matchGet(text.data(), text.size(), 0);
        if (!m)
            return;
        // The offsets belong to the text as it was searched, so the replacement is built before
        // the text is changed. The next round searches again and gets new offsets.
        const auto [start, end] = m.get(0);
        const std::string replacement = rewrite(m);
        text.replace(start, end - start, replacement);
    }
}

// The outer table takes the full width and the inner one only what its cell needs, so the coloured
// area fits the label. Styles are repeated inline on the elements themselves and do not rely on a
// style sheet in the template.
std::string buttonHtml(const std::string& label, const std::string& url)
{
    return "\n"
           "<table role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" class=\"btn btn-primary\" "
           "style=\"border-collapse: separate; mso-table-lspace: 0pt; mso-table-rspace: 0pt; box-sizing: border-box; "
           "width: 100%;\" width=\"100%\">\n"
           "  <tbody>\n"
           "    <tr>\n"
           "      <td align=\"left\" style=\"font-family: sans-serif; font-size: 16px; vertical-align: top; "
           "padding-bottom: 15px;\" valign=\"top\">\n"
           "        <table role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
           "style=\"border-collapse: separate; mso-table-lspace: 0pt; mso-table-rspace: 0pt; width: auto;\">\n"
           "          <tbody>\n"
           "            <tr>\n"
           "              <td style=\"font-family: sans-serif; font-size: 16px; vertical-align: top; border-radius: "
           "5px; text-align: center; background-color: #990000;\" valign=\"top\" align=\"center\" "
           "bgcolor=\"#3498db\"> <a href=\"" +
           url +
           "\" target=\"_blank\" style=\"border: solid 1px #990000; border-radius: 5px; box-sizing: border-box; "
           "cursor: pointer; display: inline-block; font-size: 16px; font-weight: bold; margin: 0; padding: 12px "
           "25px; text-decoration: none; text-transform: capitalize; background-color: #990000; border-color: "
           "#990000; color: #ffffff;\">" +
           label +
           "</a></td>\n"
           "            </tr>\n"
           "          </tbody>\n"
           "        </table>\n"
           "      </td>\n"
           "    </tr>\n"
           "  </tbody>\n"
           "</table>\n";
}

// Draws a frame of equal-length lines around label and URL, counted in bytes. With a 6-byte label
// and a 20-byte URL the width is max(9, 22) = 22; the label line gets 14 spaces, the URL line
// none, and all four lines are 24 bytes long.
std::string buttonText(const std::string& label, const std::string& url)
{
    // Taking the larger of the two sums keeps both subtractions below from going under zero, which
    // in size_t would ask for an enormous string.
    const size_t width = std::max(label.size() + 3, url.size() + 2);
    const std::string rule = "+" + std::string(width, '-') + "+";
    return rule + "\r\n| " + label + ":" + std::string(width - label.size() - 2, ' ') + "|\r\n| " + url +
           std::string(width - url.size() - 2, ' ') + " |\r\n" + rule;
}

// Links in one output: the leftmost first, until the first one that is
// neither a button nor a raw link (it and all after it stay as written).
void applyLinks(std::string& text, bool html)
{
    // Group 1 is the label, 2 the URL, 3 the optional braces with their content and 4 the bare
    // kind. "[Log in](u){button}" gives the kind "button"; "[Log in](u)" gives an empty kind and
    // so ends the loop.
    static const RegEx link("\\[(.*?)\\]\\((.*?)\\)(\\{(.*?)\\})?");
    // applyRule() does not fit here, since it replaces every match. A link left as written would
    // be the leftmost match again in each following round, so the loop has to return at the first
    // one.
    RuleBudget budget;
    while (budget.next(text)) {
        RegEx::Matches m = link.matchGet(text.data(), text.size(), 0);
        if (!m)
            return;
        const std::string kind = group(m, 4);
        const std::string label = group(m, 1);
        const std::string url = group(m, 2);
        std::string replacement;
        // A raw link drops its label and shows the address: "[here](u){raw}" becomes plain "u" in
        // the text form and a link reading "u" in the HTML form.
        if (kind == "raw")
            replacement = html ? "<a href=\"" + url + "\">" + url + "</a>" : url;
        else if (kind == "button")
            replacement = html ? buttonHtml(label, url) : buttonText(label, url);
        else
            return;
        const auto [start, end] = m.get(0);
        text.replace(start, end - start, replacement);
    }
}

// A reseller's logo file is named by its settings; only a plain relative
// name below the web document directory is read, so that no setting can
// attach another file of the server to the panel's mails.
bool logoNameIsPlain(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    // A ".." is refused as a whole path part, not as a substring: "img/a..b.png" passes,
    // "img/../b.png" does not.
    for (const std::string& part : StringUtil::split<std::vector<std::string>>(name, "/", false, true))
        if (part == ".." || part.empty())
            return false;
    // The unsigned type matters: with a signed char the bytes from 0x80 up would be negative, fall
    // below 0x20 and get every UTF-8 name refused.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string timestamp(const std::string& language, const std::string& timeZone)
{
    // The format string itself goes through the translation, so a language can choose its own
    // order of date and time. The zone is part of the format, which lets the reader see when the
    // UTC fallback below was used.
    const char* format = I18n::gettext(language, "%Y-%m-%d %H:%M:%S %Z");
    if (DateTimeZone::isValidTzIdent(timeZone))
        return Date().format(format, DateTimeZone(timeZone));
    return Date().format(format, DateTimeZone("UTC"));
}

} // namespace

HtmlMail::HtmlMail(DB::Connection& conn, unsigned long customerId)
{
    Cdb* archive = htmlMailArchive();
    // A missing entry gives a null pointer and leaves the template empty; hasTemplate() then is
    // false and render() returns at once.
    const auto [length, data] = archive->find("res/_mail.html");
    if (data)
        _template.assign(data, length);
    // Without a template render() never gets to the logo, so the query is spared.
    if (!_template.empty()) {
        // Customers form a nested set: an ancestor's left and right numbers enclose those of its
        // descendants, and the equal signs let the customer itself count. For a customer at 5..6
        // inside 4..9 inside 1..20, the highest left number wins, so 4..9 is taken before 1..20.
        // Rows without a logo are passed over in favour of the next one up.
        auto s = conn.prepare(
            "SELECT RES_LOGO FROM CUSTOMERS C1, CUSTOMERS C2, RESELLERS WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT <= "
            "C1.CUST_IDLEFT AND C2.CUST_IDRIGHT >= C1.CUST_IDRIGHT AND C2.CUST_ID=RES_CUSTOMERID AND RES_LOGO IS NOT "
            "NULL AND RES_LOGO <> '' ORDER BY C2.CUST_IDLEFT DESC LIMIT 1");
        const uint64_t id = customerId;
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            const char* logo = row->string("RES_LOGO");
            _logo = logo ? logo : "";
        }
    }
    // These headers mark the mail as machine-made and ask automatic responders to stay silent, so
    // that absence notices do not come back to the sender address.
    setHeader("Auto-Submitted", "auto-generated");
    setHeader("Precedence", "bulk");
    setHeader("X-Auto-Response-Suppress", "All");
}

// Both outputs start as the same Markdown and get their own replacements. Paragraphs and line
// breaks are marked up in the HTML form alone, as the plain text keeps its line breaks. The order
// of the rules matters, because later patterns look at what earlier ones have written.
void HtmlMail::renderMd(const std::string& markdown, std::string* text, std::string* html)
{
    static const RegEx heading("^# (.+?)\\s*\\r?$", RegEx::MULTILINE);
    // Group 1 is the start of the text or a run of blank lines, group 4 the block and group 5 the
    // blank line or end after it. The block must not start with "<": that leaves headings and the
    // caller's HTML unwrapped, and it keeps a finished paragraph from matching again.
    static const RegEx paragraph("(^|(\\r?\\n)(\\r?\\n)+)([^<].*?)(\\r?\\n(\\r?\\n)|$)", RegEx::DOTALL);
    // A line break next to a tag is not matched, so the breaks between finished headings and
    // paragraphs get no <br>.
    static const RegEx lineBreak("([^>])(\\r?\\n)([^<])");
    static const RegEx italic("(^|[^*])\\*([^*]+?)\\*([^*]|$)");
    static const RegEx bold("\\*\\*([^*]+?)\\*\\*");
    static const RegEx code("`([^`]+?)`");

    *text = markdown;
    *html = markdown;

    // Headings go first, so that the paragraph rule meets a tag and skips them. The newline added
    // here, with the one already after the heading, makes a blank line: "# T\nText" becomes the
    // heading, "\n\n" and "Text", and the text below is then wrapped as a paragraph.
    applyRule(heading, *html, [](const RegEx::Matches& m) {
        return "<h1 style=\"font-family: sans-serif; font-size: 24px; font-weight: bold; margin: 0; margin-bottom: "
               "10px;\">" +
               group(m, 1) + "</h1>\n";
    });
    applyRule(heading, *text, [](const RegEx::Matches& m) {
        const std::string title = group(m, 1);
        const std::string rule(title.size(), '=');
        return rule + "\n" + title + "\n" + rule + "\n";
    });
    // Groups 1 and 5 are written back because the blank line that ends one paragraph also starts
    // the next. "a\n\nb" takes two rounds, wrapping "a" first and "b" second.
    applyRule(paragraph, *html, [](const RegEx::Matches& m) {
        return group(m, 1) +
               "<p style=\"font-family: sans-serif; font-size: 16px; font-weight: normal; margin: 0; margin-bottom: "
               "10px;\">" +
               group(m, 4) + "</p>" + group(m, 5);
    });
    // This has to follow the paragraph rule. Run earlier, it would match the first break of a
    // blank line too and destroy the separators that rule looks for.
    applyRule(lineBreak, *html, [](const RegEx::Matches& m) { return group(m, 1) + "<br>" + group(m, 3); });
    applyLinks(*html, true);
    applyLinks(*text, false);
    // The pattern consumes the characters on both sides to make sure that they are no stars, so
    // groups 1 and 3 have to be put back.
    applyRule(italic, *html,
              [](const RegEx::Matches& m) { return group(m, 1) + "<i>" + group(m, 2) + "</i>" + group(m, 3); });
    applyRule(italic, *text,
              [](const RegEx::Matches& m) { return group(m, 1) + "/" + group(m, 2) + "/" + group(m, 3); });
    applyRule(bold, *html, [](const RegEx::Matches& m) { return "<b>" + group(m, 1) + "</b>"; });
    // Bold has to come after italic here, because its result looks like italic Markdown. "**a**
    // *b*" first becomes "**a** /b/" and then "*a* /b/"; the other way round, "a" would end up
    // between slashes too.
    applyRule(bold, *text, [](const RegEx::Matches& m) { return "*" + group(m, 1) + "*"; });
    applyRule(code, *html, [](const RegEx::Matches& m) { return "<code>" + group(m, 1) + "</code>"; });
    // The bytes are the UTF-8 quotation marks » and «, in line with the charset that render()
    // declares for the text part.
    applyRule(code, *text, [](const RegEx::Matches& m) { return "\xc2\xbb" + group(m, 1) + "\xc2\xab"; });
}

void HtmlMail::render(const std::string& markdown)
{
    if (_template.empty())
        return;
    // The tree is mixed, then related, which holds the alternative and later the logo, so that the
    // HTML can refer to the image beside it. Within the alternative the plain text comes first,
    // since mail programs show the last form they can handle.
    MailPart& root = body();
    root.setContentType("multipart/mixed");
    MailPart& related = root.addChild("multipart/related");
    MailPart& alternative = related.addChild("multipart/alternative");
    MailPart& textPart = alternative.addChild("text/plain; charset=UTF-8");
    MailPart& htmlPart = alternative.addChild("text/html; charset=UTF-8");

    std::string page = _template;
    // Comments are removed from a copy of the template, along with the white space before and the
    // line break after them. This happens before the content goes in, so comments in the caller's
    // text are not touched.
    static const RegEx comment("\\s*<!--.*?-->\\r?\\n?", RegEx::DOTALL);
    applyRule(comment, page, [](const RegEx::Matches&) { return std::string(); });

    std::string text, html;
    renderMd(markdown, &text, &html);
    // The content is inserted first, so a "###SUBJECT###" or "###FOOTER###" within the caller's
    // text is filled in the HTML part as well. The plain-text part keeps such a marker as written.
    StringUtil::replaceAll("###CONTENT###", html, page);
    StringUtil::replaceAll("###SUBJECT###", getSubject(), page);
    if (!_footer.empty()) {
        // A line of two dashes and a space is the customary signature separator, which many mail
        // programs recognise; the trailing space is part of it.
        text += "\r\n-- \r\n" + _footer;
        std::string footer = _footer;
        StringUtil::replaceAll("\n", "<br>", footer);
        StringUtil::replaceAll("###FOOTER###", footer, page);
    } else {
        StringUtil::replaceAll("###FOOTER###", "", page);
    }
    textPart.setContent(text);
    htmlPart.setContent(page);

    // The image is attached only when the finished page refers to it; an unreferenced one could
    // show up as a stray attachment.
    if (page.find("cid:logo") == std::string::npos)
        return;
    MailPart& image = related.addChild("image/png");
    // This name has to agree with the "cid:logo" searched for above, or the page would not find
    // its picture.
    image.setInline("logo");
    if (!_logo.empty()) {
        // An empty path stands for both failures, a refused name and a file that cannot be opened,
        // and leads to the default logo of the archive.
        std::string path;
        if (logoNameIsPlain(_logo)) {
            path = FileUtil::absName((*cfg)["http_htdocs_path"], (*cfg)["base_path"]) + "/" + _logo;
            if (!std::ifstream(path, std::ios::binary).is_open())
                path.clear();
        }
        if (!path.empty()) {
            image.setContentFile(path);
            return;
        }
        // The name comes from the reseller's settings: cut, never raw.
        Log::logf(Log::ERR, 0, nullptr, 0, "Can't load logo '%s', using default logo",
                  StringUtil::hexEscapeNonPrintable(_logo.substr(0, 128)).c_str());
        // From here on getLogo() returns an empty string, which shows that the reseller's own logo
        // was not used.
        _logo.clear();
    }
    const auto [length, data] = htmlMailArchive()->find("res/logo.png");
    if (data)
        image.setContentFile("logo.png", reinterpret_cast<const unsigned char*>(data), length);
}

MailTransportSmtp::TlsModes HtmlMail::smtpTlsMode(const Objects::PanelMailSettings& settings)
{
    const std::string& encryption = settings.getSmtpEncryption();
    // Every value other than "starttls" and "none", an empty or misspelt one included, ends in
    // implicit TLS.
    return encryption == "starttls" ? MailTransportSmtp::TLS_STARTTLS
           : encryption == "none"   ? MailTransportSmtp::TLS_OPPORTUNISTIC
                                    : MailTransportSmtp::TLS_IMPLICIT;
}

void HtmlMail::deliver(const Objects::PanelMailSettings& settings, std::function<void()> failed) const
{
    // The failed callback is not used on this path: sendmail has finished when send() returns, and
    // its errors reach the caller as exceptions.
    if (settings.getMethod() == "sendmail") {
        MailTransportSendmail transport("/usr/sbin/sendmail");
        send(transport);
        return;
    }
    const Objects::panelsmtp::Account account = Objects::panelsmtp::accountOf(settings);
    const unsigned long id = common::Util::getRandom();
    const std::string& host = account.host;
    // The host takes a few connections at a time: a mail past them waits
    // for one to end rather than being lost. A connection ends within its
    // bounds, so the wait has one too.
    const auto until = std::chrono::steady_clock::now() + MailTransportSmtp::longestConnection();
    std::unique_ptr<MailTransportSmtp> transport;
    for (;;) {
        try {
            // The callback takes a copy of failed, since it can run after deliver() has returned
            // and the parameter is gone.
            transport = Objects::panelsmtp::open(
                account, id,
                [failed](uint64_t job, bool success, std::unique_ptr<MailTransportSmtp::SmtpConnection> connection) {
                    if (success)
                        Log::logf(Log::INFO, 0, nullptr, 0, "Email %lu successfully sent.",
                                  static_cast<unsigned long>(job));
                    else
                        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to send email %lu: %s",
                                  static_cast<unsigned long>(job),
                                  mailtext::boundedTranscript(connection->getError(), mailtext::kLogLineLimit).c_str());
                    if (connection->isLogEnabled())
                        Log::logf(Log::INFO, 0, nullptr, 0, "Log: %s",
                                  mailtext::boundedTranscript(connection->getLog(), mailtext::kLogLineLimit).c_str());
                    if (!success && failed) {
                        // The callback runs on the loop thread, so an exception from the caller's
                        // function is logged here and not let out into the loop.
                        try {
                            failed();
                        } catch (const std::exception& e) {
                            Log::logf(Log::ERR, 0, nullptr, 0, "After the failed email %lu: %.300s",
                                      static_cast<unsigned long>(job), e.what());
                        }
                    }
                });
            break;
        } catch (const std::overflow_error&) {
            // The overflow_error stands for a host with no free connection. Another thread may
            // take the freed place first, hence the loop. The deadline was set once before it, so
            // repeated attempts do not lengthen the total wait; after it the exception goes to the
            // caller.
            if (!MailTransportSmtp::awaitRoom(host, until))
                throw;
        }
    }
    // Logging has to be on before the mail is sent, because the callback prints a transcript only
    // for a connection that has it enabled.
    transport->enableLog();
    // The host is a reseller's choice: which one the panel connects to is
    // on record (it passed the host-name rule of the settings).
    Log::logf(Log::INFO, 0, nullptr, 0, "Starting to send email (smtp) %lu through '%s' port %u", id,
              host.substr(0, 255).c_str(), settings.getSmtpPort());
    send(*transport);
}

// These members are defined here because the header only forward-declares PanelMailSettings, and a
// unique_ptr needs the complete type to destroy its object.
HtmlMail::Composed::Composed() = default;
HtmlMail::Composed::Composed(Composed&&) noexcept = default;
HtmlMail::Composed& HtmlMail::Composed::operator=(Composed&&) noexcept = default;
HtmlMail::Composed::~Composed() = default;

void HtmlMail::Composed::deliver()
{
    if (!_mail)
        return;
    // Both pointers are moved out before the attempt, so this object is empty even when delivery
    // throws, and a second call cannot send the mail twice. The local settings stay alive for the
    // whole call, which takes them by reference.
    const std::unique_ptr<HtmlMail> mail = std::move(_mail);
    const std::unique_ptr<Objects::PanelMailSettings> settings = std::move(_settings);
    mail->deliver(*settings);
}

void HtmlMail::Composed::deliverOnceGivenBack(const std::string& what, std::function<void()> notTaken)
{
    if (!_mail)
        return;
    // A std::function must be copyable and Composed can only be moved, so a shared pointer carries
    // it into the callback. This object is empty afterwards.
    auto mail = std::make_shared<Composed>(std::move(*this));
    DbPool::whenGivenBack([mail, what, notTaken = std::move(notTaken)] {
        try {
            // Moving the mail and its settings into locals frees them when this call ends, however
            // long the pool keeps the callback object.
            const std::unique_ptr<HtmlMail> html = std::move(mail->_mail);
            const std::unique_ptr<Objects::PanelMailSettings> settings = std::move(mail->_settings);
            // The background failure comes on the loop thread, which holds
            // no connection of the pool either.
            html->deliver(*settings, notTaken);
        } catch (const std::exception& e) {
            // This catches what deliver() throws at once, such as a sendmail error or an exhausted
            // wait for a connection. An SMTP failure in the background reaches notTaken through
            // the argument of deliver() instead.
            Log::logf(Log::WARNING, 0, nullptr, 0, "Sending of %s failed: %.300s", what.c_str(), e.what());
            if (notTaken) {
                try {
                    notTaken();
                } catch (const std::exception& f) {
                    Log::logf(Log::ERR, 0, nullptr, 0, "After the failed sending of %s: %.300s", what.c_str(),
                              f.what());
                }
            }
        }
    });
}

HtmlMail::Composed HtmlMail::compose(DB::Connection& conn, unsigned long customerId, const std::string& toName,
                                     const std::string& toAddress, const std::string& subject, std::string text,
                                     const std::string& language, const std::string& timeZone, const std::string& ip,
                                     const std::string& baseUrl)
{
    Composed out;
    // The customer's own settings row wins over its owner's when both have
    // a sender.
    {
        auto s = conn.prepare(
            "SELECT RESELLERS.* FROM CUSTOMERS, RESELLERS WHERE CUST_ID=:1 AND (CUST_ID=RES_CUSTOMERID OR "
            "CUST_OWNER=RES_CUSTOMERID) AND RES_MAILSENDER IS NOT NULL AND RES_MAILSENDER <> '' ORDER BY CUST_IDLEFT "
            "DESC");
        const uint64_t id = customerId;
        s->bindUInt64(&id);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const bool own = row->uint64("RES_CUSTOMERID") == id;
            // The first row is kept for the time being, the customer's own row replaces it
            // whenever it comes, and the loop then ends.
            if (!out._settings || own)
                out._settings = std::make_unique<Objects::PanelMailSettings>(row, "en");
            if (own)
                break;
        }
    }
    // No row with a sender means an empty result, for which deliver() does nothing.
    if (!out._settings)
        return out;

    auto mail = std::make_unique<HtmlMail>(conn, customerId);
    mail->setFrom(out._settings->getSenderAddress(), out._settings->getSenderName());
    mail->addTo(toAddress, toName);
    mail->setSubject(subject);
    mail->setFooter(out._settings->getFooter());
    // The markers are filled before rendering, so both parts get the values and a marker may stand
    // inside a link. The plain-text button also needs the final URL, because its frame is measured
    // from it.
    StringUtil::replaceAll("###IP###", ip, text);
    StringUtil::replaceAll("###URL###", baseUrl + (*cfg)["http_url_prefix"], text);
    // The check spares the translation look-up and the date formatting for texts without the
    // marker.
    if (text.find("###TS###") != std::string::npos)
        StringUtil::replaceAll("###TS###", timestamp(language, timeZone), text);
    mail->render(text);
    // The mail is stored last, when it is rendered and the settings are in place. The bool
    // operator looks at the mail alone, so a true result means that both are there.
    out._mail = std::move(mail);
    return out;
}

HtmlMail::Composed HtmlMail::compose(DB::Connection& conn, const HttpRequest& request, const Objects::User& user,
                                     const std::string& subject, const std::string& text,
                                     const Objects::Contact* contact)
{
    std::string address, name;
    if (contact) {
        address = contact->getEmail();
        name = contact->getFullName();
    } else {
        auto s = conn.prepare("SELECT * FROM CONTACTS WHERE CON_ID=:1");
        const uint64_t id = user.getContactId();
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        // The NULL check comes before the address is read, as a std::string must not be assigned
        // from a null pointer.
        if (!row || row->isNull("CON_EMAIL"))
            return {};
        address = row->string("CON_EMAIL");
        name = Objects::Contact::getCompactName(row);
    }
    // This also covers a contact passed in by the caller that has no address.
    if (address.empty())
        return {};
    // The customer of the user, not of the contact, decides on the mail settings and the logo.
    return compose(conn, static_cast<unsigned long>(user.getCustomerId()), name, address, subject, text,
                   user.getLanguage(), user.getTimezone(), request.getPeerAddr(), request.getServerUrl("http"));
}

HtmlMail::Composed HtmlMail::compose(DB::Connection& conn, const HttpRequest& request, uint64_t userId,
                                     const std::string& subject, const std::string& text)
{
    std::unique_ptr<Objects::User> user;
    try {
        // Only a user that is not found is turned into an empty result; other exceptions, such as
        // database errors, go on to the caller.
        user = std::make_unique<Objects::User>(conn, static_cast<unsigned long>(userId), "en");
    } catch (const basic_Object::NotFoundException&) {
        return {};
    }
    return compose(conn, request, *user, subject, text, nullptr);
}

void HtmlMail::sendMail(DB::Connection& conn, unsigned long customerId, const std::string& toName,
                        const std::string& toAddress, const std::string& subject, std::string text,
                        const std::string& language, const std::string& timeZone, const std::string& ip,
                        const std::string& baseUrl)
{
    // Delivery follows at once, while the caller still holds conn. A caller that wants to give the
    // connection back first uses compose() and delivers later.
    compose(conn, customerId, toName, toAddress, subject, std::move(text), language, timeZone, ip, baseUrl).deliver();
}

void HtmlMail::sendMail(DB::Connection& conn, const HttpRequest& request, const Objects::User& user,
                        const std::string& subject, const std::string& text, const Objects::Contact* contact)
{
    compose(conn, request, user, subject, text, contact).deliver();
}

void HtmlMail::sendMail(DB::Connection& conn, const HttpRequest& request, uint64_t userId, const std::string& subject,
                        const std::string& text)
{
    compose(conn, request, userId, subject, text).deliver();
}
