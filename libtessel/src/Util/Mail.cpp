/*
 * Collects the parts of an e-mail, renders it as MIME text and hands it to a transport. The
 * setters refuse control characters at once, so that send() can write the stored values into
 * header lines without a value starting a header of its own. send() writes the headers, then lets
 * the body part continue the same header block and append its content, with child parts rendered
 * recursively between boundaries. Names, subject and organization are stored as given and encoded
 * only while rendering, so one mail can be sent repeatedly.
 */
#include "libtessel/Util/Mail.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/MailTransport.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UUID.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

const char* const kBoundaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

// Bytes from 0x80 up pass, so UTF-8 text is accepted; a tab counts as a control character.
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// Header texts must stay on their own line: with sendmail -t a line break
// would start a header of the sender's choosing, Bcc and To included.
void checkText(const std::string& text, const char* what)
{
    for (unsigned char c : text)
        if (isControl(c))
            throw Mail::MailException(std::string("Line break or control character in ") + what);
}

// Besides line breaks, an address must not carry what would end it or add a
// second one to the address list it is written into.
void checkAddress(const std::string& address, const char* what)
{
    for (unsigned char c : address)
        if (isControl(c) || c == ' ' || strchr(",;<>\"()\\", c))
            throw Mail::MailException(std::string("Invalid character in ") + what);
}

void checkHeaderName(const std::string& name)
{
    if (name.empty())
        throw Mail::MailException("Empty header name");
    // Leaves the printable ASCII characters without space and colon, as the first colon ends the
    // name.
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':')
            throw Mail::MailException("Invalid character in header name");
}

// Puts a backslash before quotes and backslashes, so that a file name cannot end the quoted string
// early: a"b becomes "a\"b".
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string contentTypeFromName(const std::string& name)
{
    static const std::pair<const char*, const char*> table[] = {
        {".gif", "image/gif"},     {".jpg", "image/jpeg"},    {".pdf", "application/pdf"},
        {".png", "image/png"},     {".svg", "image/svg+xml"}, {".txt", "text/plain"},
    };
    for (const auto& [ending, type] : table)
        if (StringUtil::endsWith(name, ending))
            return type;
    return "application/octet-stream";
}

} // namespace

Mail::MailException::~MailException() = default;

// ---------------------------------------------------------------- MailPart

Mail::MailPart::MailPart(std::string contentType)
    : _contentType(std::move(contentType))
{
    checkText(_contentType, "content type");
}

Mail::MailPart& Mail::MailPart::addChild(std::string contentType)
{
    // The returned reference is for filling the new part. Having any child is what makes render()
    // write a boundary.
    _children.emplace_back(std::move(contentType));
    return _children.back();
}

void Mail::MailPart::setContentType(std::string contentType)
{
    // Checked before the assignment, so a refused value leaves the old one in place.
    checkText(contentType, "content type");
    _contentType = std::move(contentType);
}

void Mail::MailPart::setContent(std::string content)
{
    // Not checked, because a body may contain line breaks. Once a file is set, render() uses the
    // file instead.
    _content = std::move(content);
}

void Mail::MailPart::setContentFile(std::string fileName)
{
    checkText(fileName, "attachment name");
    _fileName = std::move(fileName);
    // Drops data from an earlier call, so the file itself is read when the mail is rendered.
    _data.clear();
    _hasData = false;
    // A type that was set explicitly wins over the guess from the name.
    if (_contentType.empty())
        _contentType = contentTypeFromName(_fileName);
}

void Mail::MailPart::setContentFile(std::string fileName, const unsigned char* data, size_t length)
{
    // Has to run first, as it clears the stored data. The bytes are encoded right away, so the
    // caller's buffer is not needed after the call.
    setContentFile(std::move(fileName));
    _data = Base64::encode(data, length, false, 72);
    _hasData = true;
}

void Mail::MailPart::setInline(std::string contentId)
{
    checkText(contentId, "content id");
    // Given without angle brackets, which render() adds. A content id also turns a file from an
    // attachment into an inline part.
    _contentId = std::move(contentId);
}

void Mail::MailPart::render(std::ostream& out) const
{
    render(out, nullptr);
}

// Every header starts with its line break instead of ending with one, because the text before it
// ends without. The preamble, if given, replaces the part's own content.
void Mail::MailPart::render(std::ostream& out, const std::string* preamble) const
{
    std::string shownName;
    if (!_fileName.empty()) {
        size_t slash = _fileName.rfind('/');
        // Only the last path component is shown to the recipient: "/tmp/a/report.pdf" becomes
        // "report.pdf".
        shownName = slash == std::string::npos ? _fileName : _fileName.substr(slash + 1);
    }

    std::string boundary;
    out << "\r\nContent-Type: " << _contentType;
    if (!_children.empty()) {
        // New at every rendering, so that no earlier rendering of the same
        // text can contain it.
        boundary = "--------" + StringUtil::createRandomString(16, kBoundaryAlphabet);
        out << "; boundary=\"" << boundary << "\"";
    } else if (!shownName.empty() && _contentId.empty()) {
        out << "; name=" << quoted(shownName);
    } else if (_contentType == "text/plain" || _contentType == "text/html") {
        out << "; charset=UTF-8";
    }

    if (!shownName.empty()) {
        if (!_contentId.empty())
            out << "\r\nContent-Disposition: inline\r\nContent-ID: <" << _contentId << ">";
        else
            out << "\r\nContent-Disposition: attachment; filename=" << quoted(shownName);
        out << "\r\nContent-Transfer-Encoding: base64";
    } else {
        out << "\r\nContent-Transfer-Encoding: 8bit";
    }
    // Ends the last header line. The line break in front of the content or the first boundary then
    // forms the empty line that separates headers from body.
    out << "\r\n";

    if (!shownName.empty()) {
        if (_hasData) {
            out << "\r\n" << _data;
        } else {
            // Read at rendering time, so the file must still exist when the mail is sent.
            std::ifstream file(_fileName, std::ios::binary);
            std::string bytes;
            if (file)
                bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            out << "\r\n" << Base64::encode(bytes, false, 72);
        }
    } else {
        const std::string& content = preamble ? *preamble : _content;
        if (!content.empty())
            out << "\r\n" << content;
    }

    for (const MailPart& child : _children) {
        // The line break before the dashes belongs to the boundary, so it adds nothing to the
        // content of the previous part. A child with children of its own writes a separate
        // boundary.
        out << "\r\n--" << boundary;
        child.render(out, nullptr);
    }
    if (!_children.empty())
        out << "\r\n--" << boundary << "--";
}

// ---------------------------------------------------------------- Mail

Mail::Mail()
    : _body("text/plain")
{
}

void Mail::setFrom(const std::string& address, const std::string& name)
{
    // Both values are checked before either is stored, so a refused call keeps the previous
    // sender.
    checkAddress(address, "sender address");
    checkText(name, "sender name");
    _fromAddress = address;
    _fromName = name;
}

void Mail::addTo(const std::string& address, const std::string& name)
{
    checkAddress(address, "recipient address");
    checkText(name, "recipient name");
    // Duplicates are kept, and the order is that of the To: header.
    _recipients.emplace_back(address, name);
}

void Mail::setOrganization(const std::string& organization)
{
    checkText(organization, "organization");
    _organization = organization;
}

void Mail::setSubject(const std::string& subject)
{
    checkText(subject, "subject");
    _subject = subject;
}

void Mail::setHeader(std::string name, std::string value)
{
    checkHeaderName(name);
    checkText(value, "header value");
    // Setting the same name again replaces the value. It is written as given and does not pass
    // through encode().
    _headers[std::move(name)] = std::move(value);
}

// Turns text into an encoded word where a plain header could not carry it; pure ASCII comes back
// unchanged. With phrase set, the text is a display name, and characters with a meaning in address
// lists force Base64 as well.
std::string Mail::encode(const std::string& text, bool phrase) const
{
    if (text.empty())
        return text;

    auto bEncode = [&text] { return "=?UTF-8?B?" + Base64::encode(text) + "?="; };

    // A double quote is among them too: in a display name it would end the
    // quoted string and let the rest be read as further addresses.
    if (phrase && text.find_first_of("<=>\\\"") != std::string::npos)
        return bEncode();

    size_t high = 0;
    for (unsigned char c : text)
        if (c >= 127)
            ++high;
    if (high == 0)
        return text;
    if (text.size() / high > 29)
        return bEncode();

    std::string out = "=?UTF-8?Q?";
    for (unsigned char c : text) {
        // In this form an underscore stands for a space, so a real underscore must be escaped. A
        // character of several UTF-8 bytes becomes one escape per byte.
        if (c == ' ') {
            out += '_';
        } else if (c >= 128 || strchr("_@\"(),./:;<=>?[]", c)) {
            out += StringUtil::sprintf("=%02x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "?=";
    return out;
}

std::string Mail::renderAddress(const std::string& address, const std::string& name) const
{
    if (name.empty())
        return address;
    // Encoded before the test for quoting. Names with quotes or backslashes are Base64 by then, so
    // plain quotes around the rest are enough: Sales, Europe becomes "Sales, Europe" and stays one
    // entry.
    std::string display = encode(name, true);
    // Encoded words hold none of these; a plain name with one of them is a
    // quoted string, or the list would be read differently (a comma splits
    // it, a colon starts a group).
    if (display.find_first_of(",()[]:;@") != std::string::npos)
        display = "\"" + display + "\"";
    return display + " <" + address + ">";
}

void Mail::send(MailTransport& transport) const
{
    if (_fromAddress.empty())
        throw MailException("Missing sender address ('From:')");
    if (_recipients.empty())
        throw MailException("Missing recipient address ('To:')");
    if (_subject.empty())
        throw MailException("Missing subject");

    // The whole message is built in memory first, so an exception on the way means that nothing
    // has been sent.
    std::ostringstream out;
    out << "From: " << renderAddress(_fromAddress, _fromName);
    if (!_organization.empty())
        out << "\r\nOrganization: " << encode(_organization, false);

    bool customMessageId = false;
    // A Message-ID set by the caller is written with the other custom headers further down, and a
    // generated one beside it would be a duplicate.
    for (const auto& header : _headers)
        if (StringUtil::caseIcompare(header.first, "message-id"))
            customMessageId = true;
    if (!customMessageId) {
        // substr throws std::out_of_range for an address without '@'.
        out << "\r\nMessage-ID: <" << UUIDv4().str() << _fromAddress.substr(_fromAddress.find('@')) << ">";
    }

    std::list<std::string> addresses;
    std::string line = "To:";
    size_t left = _recipients.size();
    bool first = true;
    for (const auto& [address, name] : _recipients) {
        std::string entry = renderAddress(address, name);
        // The comma belongs to the entry, so it counts towards the line length; the last recipient
        // gets none.
        if (--left > 0)
            entry += ",";
        // Folds the list at 80 characters: with 50 in the line, an entry of 29 still fits (50 + 1
        // + 29 = 80) and one of 30 starts a new line. The leading space marks that line as a
        // continuation. The first entry always stays next to "To:", however long it is.
        if (first || line.size() + 1 + entry.size() < 81) {
            line += " " + entry;
        } else {
            out << "\r\n" << line;
            line = " " + entry;
        }
        first = false;
        // The transport gets the bare addresses, without names or encoding.
        addresses.push_back(address);
    }
    out << "\r\n" << line;

    if (_body.hasChildren())
        out << "\r\nMIME-Version: 1.0";
    out << "\r\nDate: " << Date::localtime(Date::FMT_RFC2822, "C");
    out << "\r\nSubject: " << encode(_subject, false);
    for (const auto& [name, value] : _headers)
        out << "\r\n" << name << ": " << value;

    static const std::string preamble = "This is a multi-part message in MIME format.";
    // No line break in between, since render() begins with its own. The preamble is what mail
    // programs without MIME support show, so only multipart bodies get it.
    _body.render(out, StringUtil::startsWith(_body.getContentType(), "multipart/") ? &preamble : nullptr);

    transport.send(_fromAddress, std::move(addresses), out.str());
}
