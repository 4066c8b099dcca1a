#pragma once
// One Internet mail: sender, recipients, subject, extra header lines and a
// tree of MIME parts, rendered into the text a MailTransport delivers.
//
// A Mail is a plain value used by one thread at a time.
//
// Every text that ends up in a header line (addresses, display names, the
// subject, the organisation, extra headers, content types, file names and
// content ids) is refused when it holds a line break or another control
// character: the sendmail transport lets the program read the recipients
// from the header block, so a line break smuggled in through a subject or a
// display name would add recipients.

#include <list>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

class MailTransport;

class Mail {
public:
    class MailException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
        ~MailException() override;
    };

    class MailPart {
    public:
        explicit MailPart(std::string contentType);

        // The reference stays valid while this part lives: children are kept
        // in a list.
        MailPart& addChild(std::string contentType);

        const std::string& getContentType() const { return _contentType; }
        bool hasChildren() const { return !_children.empty(); }

        void setContentType(std::string contentType);
        void setContent(std::string content);
        // Attachment read from the file when the mail is rendered; a file that
        // cannot be read gives an empty body.
        void setContentFile(std::string fileName);
        // Attachment from bytes given now; only the file name's last
        // component is shown in the mail.
        void setContentFile(std::string fileName, const unsigned char* data, size_t length);
        // Referred to from HTML as cid:<contentId>; makes an attachment inline.
        void setInline(std::string contentId);

        void render(std::ostream& out) const;

    private:
        friend class Mail;
        // preamble replaces the content of a multipart root.
        void render(std::ostream& out, const std::string* preamble) const;

        std::string _contentId;
        std::string _contentType;
        std::list<MailPart> _children;
        std::string _content;
        std::string _fileName;
        std::string _data;
        // Bytes were given in memory, maybe none: the file of that name is
        // not to be read in their place.
        bool _hasData = false;
    };

    Mail();

    void setFrom(const std::string& address, const std::string& name);
    void addTo(const std::string& address, const std::string& name);
    void setOrganization(const std::string& organization);
    void setSubject(const std::string& subject);
    const std::string& getSubject() const { return _subject; }
    // One value per name (exact, case-sensitive); written unencoded.
    void setHeader(std::string name, std::string value);

    MailPart& body() { return _body; }
    const MailPart& body() const { return _body; }

    // RFC 2047 encoded word (UTF-8) for header texts with bytes above 127;
    // phrase marks display names, which also need it for characters that
    // would change how the address list is read.
    std::string encode(const std::string& text, bool phrase) const;

    // Renders the message and hands it to the transport; the transport's
    // exceptions pass through.
    void send(MailTransport& transport) const;

private:
    std::string renderAddress(const std::string& address, const std::string& name) const;

    std::string _fromAddress;
    std::string _fromName;
    std::map<std::string, std::string> _headers;
    std::string _organization;
    std::string _subject;
    std::list<std::pair<std::string, std::string>> _recipients;
    MailPart _body;
};
