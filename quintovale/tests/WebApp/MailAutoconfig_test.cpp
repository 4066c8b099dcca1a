// Mail clients' automatic configuration as the clients ask for it: the
// autoconfig document (GET), the Autodiscover document (POST, also with
// hostile bodies) and the configuration profile for Apple devices, read
// back with Python's plistlib and, when signed, verified by OpenSSL.

#include "AppFixture.h"

#include <fstream>
#include <regex>

namespace mailautoconfig_test {

namespace {

using apptest::Reply;
using nlohmann::json;

// A complete request as a mail client sends it, with a default namespace and CRLF line ends. ADDR
// marks the place of the address.
const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006\">\r\n"
    "  <Request>\r\n"
    "    <EMailAddress>ADDR</EMailAddress>\r\n"
    "    <AcceptableResponseSchema>http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a"
    "</AcceptableResponseSchema>\r\n"
    "  </Request>\r\n"
    "</Autodiscover>\r\n";

// The search is case-sensitive, so the tag EMailAddress is left alone. The address goes in without
// XML escaping, and "$" has a meaning in the replacement text, so only plain addresses may be
// passed.
std::string requestFor(const std::string& address)
{
    return std::regex_replace(kRequest, std::regex("ADDR"), address);
}

// "type port socket" of every server entry of a clientConfig document, in
// document order.
std::vector<std::string> clientConfigEntries(const std::string& xml)
{
    std::vector<std::string> out;
    // The expression spells out the order of the elements and takes any host name. An entry of
    // another form is not matched, so it is missing from the list and the comparison shows it. A
    // match gives, for example, "imap 143 plain".
    std::regex entry("<(?:incoming|outgoing)Server type=\"([a-z0-9]+)\"><hostname>[^<]*</hostname><port>([0-9]+)</port>"
                     "<socketType>([A-Za-z]+)</socketType>");
    // The iterator refers to the expression and to the text, so both must outlive the loop; the
    // pieces are copied into the result.
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), entry); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    return out;
}

// "TYPE port security" of every protocol of an Autodiscover answer.
std::vector<std::string> autodiscoverEntries(const std::string& xml)
{
    std::vector<std::string> out;
    // The third group takes the whole security element, because implicit TLS and STARTTLS use
    // different tags here: "IMAP 993 <SSL>on</SSL>" but "IMAP 143 <Encryption>TLS</Encryption>".
    std::regex entry("<Protocol><Type>([A-Z0-9]+)</Type><Server>[^<]*</Server><Port>([0-9]+)</Port><LoginName>[^<]*"
                     "</LoginName><SPA>off</SPA>(<SSL>on</SSL>|<Encryption>[A-Za-z]+</Encryption>)");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), entry); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    return out;
}

class MailAutoconfig : public apptest::AppRoutes {
protected:
    // The address is URL-encoded, so blanks and quotes reach the handler as written and it is the
    // address pattern that judges them.
    Reply autoconfig(const std::string& address, std::vector<std::string> headers = {})
    {
        return call("GET", "/app/autodiscover?emailaddress=" + StringUtil::urlEncode(address), "", std::move(headers));
    }
    // The body is sent untouched, which lets the hostile cases pass anything through the same way
    // as a good request.
    Reply autodiscover(const std::string& body)
    {
        return call("POST", "/app/autodiscover", body, {"Content-Type: text/xml"});
    }

    // A plist read by Python's plistlib, as JSON.
    json plist(const std::string& bytes)
    {
        // Each call overwrites the same file, so the result has to be kept as JSON and not as a
        // path.
        const std::string file = dir.file("profile.plist");
        std::ofstream(file, std::ios::binary) << bytes;
        // The file name is an argument of the script and not part of its text, so it needs no
        // quoting.
        auto r = testsupport::run({"python3", "-c",
            "import plistlib,sys,json\n"
            "print(json.dumps(plistlib.load(open(sys.argv[1],'rb'))))\n",
            file});
        EXPECT_EQ(r.status, 0) << r.out;
        // Text that is no JSON gives a discarded value instead of an exception; a caller sees it
        // with is_object().
        return json::parse(r.out, nullptr, false);
    }
};

// Compares whole documents, so order, spacing and escaping are fixed here. The next test checks
// only the lists of entries for further settings.
TEST_P(MailAutoconfig, DocumentsAsTheClientsReadThem)
{
    // Neither service has a certificate, CRAM-MD5 is on, mode imap-pop3.
    Reply get = autoconfig("info@example.org");
    ASSERT_EQ(get.status, 200) << get.body;
    // The first 8 characters are the media type itself; a character set after it is left open.
    EXPECT_EQ(get.headers["content-type"].substr(0, 8), "text/xml");
    // Without certificates there is one plain entry for each direction and no entry for an
    // implicit TLS port. %EMAILADDRESS% stays in the answer as a placeholder that the client fills
    // in.
    EXPECT_EQ(get.body,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<clientConfig version=\"1.1\"><emailProvider id=\"example.org\"><domain>example.org</domain>"
        "<incomingServer type=\"imap\"><hostname>mx.example.net</hostname><port>143</port><socketType>plain"
        "</socketType><username>%EMAILADDRESS%</username><authentication>password-encrypted</authentication>"
        "</incomingServer><outgoingServer type=\"smtp\"><hostname>mx.example.net</hostname><port>587</port>"
        "<socketType>plain</socketType><username>%EMAILADDRESS%</username><authentication>password-encrypted"
        "</authentication></outgoingServer></emailProvider></clientConfig>\n");

    // Certificates and implicit TLS on both, CRAM-MD5 off, POP3 first, and
    // host names that need escaping.
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_STATUS) VALUES (5, 2)");
    // The ampersand in the host name must come out as &amp; in both documents.
    exec("UPDATE MAILSERVERS SET MS_HOSTNAME='smtp&relay.example.net', MS_SSLCERT=5, MS_SSLMODE=3");
    // Only the POP3 and IMAP service gets PI_CFG_NOCRAM, yet the outgoing entries expected below
    // ask for password-cleartext as well.
    exec("UPDATE POP3IMAPSERVERS SET PI_HOSTNAME='imap.example.net', PI_SSLCERT=5, PI_SSLMODE=2, PI_CFG_NOCRAM=1");
    // Mode 2 lists POP3 before IMAP on each pair of ports; mode 1 above gave IMAP alone.
    exec("UPDATE MAILBOXES SET MB_AUTOCONFIG=2");
    get = autoconfig("info@example.org");
    ASSERT_EQ(get.status, 200) << get.body;
    // Builds the expected incoming entry. Only protocol, port and socket type differ between the
    // four, so a difference in the comparison points to one of these.
    auto in = [](const char* type, int port, const char* socket) {
        return std::string("<incomingServer type=\"") + type + "\"><hostname>imap.example.net</hostname><port>" +
               std::to_string(port) + "</port><socketType>" + socket +
               "</socketType><username>%EMAILADDRESS%</username><authentication>password-cleartext</authentication>"
               "</incomingServer>";
    };
    // Carries the host name in its escaped form, since the comparison is made on the raw text.
    auto out = [](int port, const char* socket) {
        return "<outgoingServer type=\"smtp\"><hostname>smtp&amp;relay.example.net</hostname><port>" +
               std::to_string(port) + "</port><socketType>" + socket +
               "</socketType><username>%EMAILADDRESS%</username><authentication>password-cleartext</authentication>"
               "</outgoingServer>";
    };
    // STARTTLS entries come before those with implicit TLS: 110, 143, then 995, 993, and for
    // sending 587 before 465.
    EXPECT_EQ(get.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clientConfig version=\"1.1\"><emailProvider "
                        "id=\"example.org\"><domain>example.org</domain>" +
                            in("pop3", 110, "STARTTLS") + in("imap", 143, "STARTTLS") + in("pop3", 995, "SSL") +
                            in("imap", 993, "SSL") + out(587, "STARTTLS") + out(465, "SSL") +
                            "</emailProvider></clientConfig>\n");

    Reply post = autodiscover(requestFor("info@example.org"));
    ASSERT_EQ(post.status, 200) << post.body;
    EXPECT_EQ(post.headers["content-type"].substr(0, 8), "text/xml");
    // This document has the real address as login name where the other one has a placeholder. Only
    // the SMTP entries carry UsePOPAuth.
    auto protocol = [](const char* type, const char* host, int port, const char* security) {
        return std::string("<Protocol><Type>") + type + "</Type><Server>" + host + "</Server><Port>" +
               std::to_string(port) + "</Port><LoginName>info@example.org</LoginName><SPA>off</SPA>" + security +
               "<AuthRequired>on</AuthRequired>" + (std::string(type) == "SMTP" ? "<UsePOPAuth>on</UsePOPAuth>" : "") +
               "</Protocol>";
    };
    // The order is the reverse of the other document: implicit TLS first, so 995 and 993 come
    // before 110 and 143, and 465 before 587.
    EXPECT_EQ(post.body,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006\">\n"
        "<Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a\">"
        "<Account><AccountType>email</AccountType><Action>settings</Action>" +
            protocol("POP3", "imap.example.net", 995, "<SSL>on</SSL>") +
            protocol("IMAP", "imap.example.net", 993, "<SSL>on</SSL>") +
            protocol("POP3", "imap.example.net", 110, "<Encryption>TLS</Encryption>") +
            protocol("IMAP", "imap.example.net", 143, "<Encryption>TLS</Encryption>") +
            protocol("SMTP", "smtp&amp;relay.example.net", 465, "<SSL>on</SSL>") +
            protocol("SMTP", "smtp&amp;relay.example.net", 587, "<Encryption>TLS</Encryption>") +
            "</Account></Response></Autodiscover>\n");
    // Both documents are well-formed XML for the clients' parsers.
    for (const std::string& doc : {get.body, post.body}) {
        // The parser reads the document from standard input and ends with an error status if it is
        // not well formed, which a comparison with an expected text cannot tell.
        auto r = testsupport::run({"python3", "-c", "import sys,xml.dom.minidom; xml.dom.minidom.parseString(sys.stdin.read())"},
                                  doc);
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

TEST_P(MailAutoconfig, ModesAndTlsGiveTheirEntries)
{
    // One combination of mailbox mode, certificates and TLS modes with the entries expected from
    // each of the two documents.
    struct Case {
        const char* what;
        int mode;
        // Text and not a number, because it is put into the SQL statement and has to be able to
        // say NULL.
        const char* imapCert; // "NULL" or an id
        int imapMode;
        const char* smtpCert;
        int smtpMode;
        // The two lists hold the same services in different order: for the last case GET starts
        // with 143 and POST with 993.
        std::vector<std::string> get;
        std::vector<std::string> post;
    } cases[] = {
        {"imap-only, plain", 3, "NULL", 0, "NULL", 0, {"imap 143 plain", "smtp 587 plain"},
         {"IMAP 143 <Encryption>off</Encryption>", "SMTP 587 <Encryption>off</Encryption>"}},
        {"pop3-only with STARTTLS only", 4, "5", 0, "5", 0, {"pop3 110 STARTTLS", "smtp 587 STARTTLS"},
         {"POP3 110 <Encryption>TLS</Encryption>", "SMTP 587 <Encryption>TLS</Encryption>"}},
        {"the imaps bit without a certificate stays plain", 1, "NULL", 2, "NULL", 2,
         {"imap 143 plain", "smtp 587 plain"},
         {"IMAP 143 <Encryption>off</Encryption>", "SMTP 587 <Encryption>off</Encryption>"}},
        {"imap-pop3 never lists POP3", 1, "5", 2, "5", 2, {"imap 143 STARTTLS", "imap 993 SSL", "smtp 587 STARTTLS",
         "smtp 465 SSL"},
         {"IMAP 993 <SSL>on</SSL>", "IMAP 143 <Encryption>TLS</Encryption>", "SMTP 465 <SSL>on</SSL>",
          "SMTP 587 <Encryption>TLS</Encryption>"}},
    };
    // The row comes first, because the cases with a certificate refer to it by the id 5.
    exec("INSERT INTO SSLCERTS (SSL_ID, SSL_STATUS) VALUES (5, 2)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("UPDATE MAILBOXES SET MB_AUTOCONFIG=" + std::to_string(c.mode));
        // TLS mode 2 adds the implicit TLS port, but only together with a certificate; with mode 0
        // and a certificate there is STARTTLS alone. All columns are set in every case, so none
        // depends on the one before.
        exec(std::string("UPDATE POP3IMAPSERVERS SET PI_SSLCERT=") + c.imapCert +
             ", PI_SSLMODE=" + std::to_string(c.imapMode));
        exec(std::string("UPDATE MAILSERVERS SET MS_SSLCERT=") + c.smtpCert + ", MS_SSLMODE=" + std::to_string(c.smtpMode));
        Reply get = autoconfig("info@example.org");
        ASSERT_EQ(get.status, 200) << get.body;
        EXPECT_EQ(clientConfigEntries(get.body), c.get) << get.body;
        Reply post = autodiscover(requestFor("info@example.org"));
        ASSERT_EQ(post.status, 200) << post.body;
        EXPECT_EQ(autodiscoverEntries(post.body), c.post) << post.body;
    }
}

// Whatever the reason, the caller gets one status and one text, so the answer does not tell a
// disabled mailbox from a service without discovery.
TEST_P(MailAutoconfig, RefusalsLookAlike)
{
    const std::string refused = "Object not found or not authorised for it";
    // A statement that takes away one condition and the one that gives it back.
    struct Case {
        const char* what;
        const char* change;
        const char* undo;
    } cases[] = {
        {"mailbox mode disabled", "UPDATE MAILBOXES SET MB_AUTOCONFIG=0", "UPDATE MAILBOXES SET MB_AUTOCONFIG=1"},
        {"subdomain without auto-configuration", "UPDATE SUBDOMAINS SET SD_AUTOCONFIG=0",
         "UPDATE SUBDOMAINS SET SD_AUTOCONFIG=1"},
        {"SMTP service without discovery", "UPDATE MAILSERVERS SET MS_CFG_DISCOVERY=0",
         "UPDATE MAILSERVERS SET MS_CFG_DISCOVERY=1"},
        // The mailbox stays, its domain serves no zone here: nothing to
        // describe, not a failure of the server.
        {"a disabled zone", "UPDATE DOMAINS SET D_ENABLED=0", "UPDATE DOMAINS SET D_ENABLED=1"},
        {"no zone of the mailbox's domain", "UPDATE DOMAINS SET D_NAME='elsewhere.test'",
         "UPDATE DOMAINS SET D_NAME='example.org'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec(c.change);
        Reply get = autoconfig("info@example.org");
        EXPECT_EQ(get.status, 404);
        EXPECT_EQ(detail(get), refused);
        Reply post = autodiscover(requestFor("info@example.org"));
        EXPECT_EQ(post.status, 404);
        EXPECT_EQ(detail(post), refused);
        exec(c.undo);
        // Proves that the undo worked; otherwise the 404 of the next case could come from the
        // change of this one.
        EXPECT_EQ(autoconfig("info@example.org").status, 200);
    }

    // No mailbox at all: the loader's 404.
    EXPECT_EQ(autoconfig("nobody@example.org").status, 404);
    EXPECT_EQ(autodiscover(requestFor("nobody@example.org")).status, 404);

    // The address pattern: 200 characters pass, 201 do not.
    const std::string domain = "@" + std::string(63, 'd') + "." + std::string(63, 'e') + ".fff.org";
    // The domain part has 136 characters: "@", two labels of 63 with a dot between them, and
    // ".fff.org". That leaves 64 for the part before it, which makes 200 together.
    const std::string long200 = std::string(200 - domain.size(), 'a') + domain;
    ASSERT_EQ(long200.size(), 200u);
    // 404 and not 400: the pattern let the address pass and only the mailbox was not found.
    EXPECT_EQ(autoconfig(long200).status, 404);
    // In turn: 201 characters, no domain, a blank, a quote and a leading dot.
    for (const std::string& bad : {"a" + long200, std::string("info"), std::string("in fo@example.org"),
                                   std::string("info'--@example.org"), std::string(".info@example.org")}) {
        SCOPED_TRACE(bad);
        Reply r = autoconfig(bad);
        EXPECT_EQ(r.status, 400);
        // One text for all of them, naming the parameter but not repeating its value.
        EXPECT_EQ(detail(r), "Invalid value for 'emailaddress'");
    }
    // Upper case passes the pattern and is looked up as it is: whether the
    // database's comparison folds case decides, never the pattern.
    EXPECT_NE(autoconfig("INFO@EXAMPLE.ORG").status, 400);
}

// The Autodiscover body comes from anybody: no document type, entity or
// external fetch is honoured, nesting and size are bounded, and a broken
// body is the client's error. The service answers the next request.
TEST_P(MailAutoconfig, HostileAutodiscoverBodies)
{
    // A file the service could read if it followed the external entity; its text must not show up
    // in any answer.
    const std::string secret = dir.file("secret.txt");
    std::ofstream(secret) << "TOP-SECRET-CONTENT\n";
    // Each entity holds the one before ten times. The first gives 10 copies of "lol" and the ninth
    // 10 to the power of 9, about 3 GB of text from a body of a few hundred bytes.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
    // Writes the levels 2 to 9; the lambda is called on the spot and gives ten references to the
    // level below.
    for (int i = 2; i < 10; ++i)
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k)
                s += "&lol" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">\n";
    laughs += "]>\n<Autodiscover><Request><EMailAddress>&lol9;</EMailAddress></Request></Autodiscover>";
    // 400 open and 400 close tags in balance, followed by a valid address. The document is well
    // formed, so only its depth can be the reason for the refusal.
    std::string deep = "<Autodiscover><Request>";
    for (int i = 0; i < 400; ++i)
        deep += "<a>";
    for (int i = 0; i < 400; ++i)
        deep += "</a>";
    deep += "<EMailAddress>info@example.org</EMailAddress></Request></Autodiscover>";

    // An empty text compares nothing and leaves the wording open, so "deep nesting" fixes only the
    // status.
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string text; // the beginning of the refusal
    } cases[] = {
        {"external entity", "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret +
                                "\">]>\n<Autodiscover><Request><EMailAddress>&x;</EMailAddress></Request></Autodiscover>",
         400, "XML document type declarations are not accepted"},
        {"external DTD", "<?xml version=\"1.0\"?>\n<!DOCTYPE Autodiscover SYSTEM \"http://127.0.0.1:9/x.dtd\">\n"
                         "<Autodiscover><Request><EMailAddress>info@example.org</EMailAddress></Request></Autodiscover>",
         400, "XML document type declarations are not accepted"},
        {"billion laughs", laughs, 400, "XML document type declarations are not accepted"},
        {"deep nesting", deep, 400, ""},
        {"not XML", "{\"EMailAddress\": \"info@example.org\"}", 400, "XML Parsing failed: "},
        {"truncated", "<Autodiscover><Request><EMailAddress>info@example.org", 400, "XML Parsing failed: "},
        {"empty body", "", 400, "XML Parsing failed: "},
        {"another root", "<Discover><Request><EMailAddress>info@example.org</EMailAddress></Request></Discover>", 400,
         "No 'Autodiscover' entity found in XML"},
        {"no request", "<Autodiscover><EMailAddress>info@example.org</EMailAddress></Autodiscover>", 400,
         "No 'Request' entity found in XML"},
        {"address one level too deep",
         "<Autodiscover><Request><User><EMailAddress>info@example.org</EMailAddress></User></Request></Autodiscover>",
         400, "No 'EMailAddress' entity found in XML"},
        {"prefixed names count by their local name",
         "<a:Autodiscover xmlns:a=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006\">"
         "<a:Request><a:EMailAddress>info@example.org</a:EMailAddress></a:Request></a:Autodiscover>",
         200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = autodiscover(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        // An accepted request is answered with a document and not with an error, so there is no
        // detail to compare.
        if (c.status != 200) {
            EXPECT_EQ(detail(r).substr(0, c.text.size()), c.text) << r.body;
        }
        // Would be found if the external entity had been read and its content repeated in the
        // answer or in an error message.
        EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos);
        // Two copies in a row appear only after an entity was expanded; the request itself never
        // has them side by side.
        EXPECT_EQ(r.body.find("lollol"), std::string::npos);
    }
    // A body over the request size limit never reaches the parser.
    std::string huge = "<Autodiscover><Request><EMailAddress>" + std::string(2 * 1024 * 1024, 'x') +
                       "</EMailAddress></Request></Autodiscover>";
    // The element alone holds 2 MiB of text.
    Reply big = autodiscover(huge);
    // Only a refusal is asked for; which error status it has is left open.
    EXPECT_GE(big.status, 400);
    // A normal request afterwards shows that none of the bodies has stopped the service.
    EXPECT_EQ(autoconfig("info@example.org").status, 200);
}

TEST_P(MailAutoconfig, ProfileForAppleDevices)
{
    // The two services get different host names, so a profile that mixes up incoming and outgoing
    // is noticed.
    exec("UPDATE MAILSERVERS SET MS_HOSTNAME='smtp.example.net'");
    exec("UPDATE POP3IMAPSERVERS SET PI_HOSTNAME='imap.example.net'");
    Reply a = call("GET", "/app/mobileconfig/info@example.org");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers["content-type"], "application/x-apple-aspen-config");
    // The "@" of the address becomes "_" in the file name.
    EXPECT_EQ(a.headers["content-disposition"], "attachment; filename=\"info_example.org.mobileconfig\"");
    // Found at position 0 means that the document starts with this text, down to the indentation;
    // the rest is checked through the parsed values.
    EXPECT_EQ(a.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                          "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n    <key>PayloadContent</key>\n    <array>\n        <dict>\n"
                          "            <key>EmailAccountDescription</key>\n            <string>info@example.org</string>\n"),
              0u)
        << a.body;
    // The keys of the profile are written with a capital P, as in IncomingPassword, so they do not
    // match this search.
    EXPECT_EQ(a.body.find("password"), std::string::npos);
    json p = plist(a.body);
    ASSERT_TRUE(p.is_object()) << a.body;
    // The mail account is nested inside the outer configuration. Each has its own type and UUID,
    // and both are kept for the comparison with the second profile.
    const json& mail = p["PayloadContent"][0];
    EXPECT_EQ(mail["EmailAccountType"], "EmailTypeIMAP");
    EXPECT_EQ(mail["IncomingMailServerPortNumber"], 993);
    EXPECT_EQ(mail["IncomingMailServerHostName"], "imap.example.net");
    EXPECT_EQ(mail["OutgoingMailServerHostName"], "smtp.example.net");
    EXPECT_EQ(mail["OutgoingMailServerPortNumber"], 587);
    EXPECT_EQ(mail["IncomingPassword"], "");
    EXPECT_EQ(mail["OutgoingPasswordSameAsIncomingPassword"], true);
    EXPECT_EQ(mail["disableMailRecentsSyncing"], false);
    EXPECT_EQ(mail["PayloadType"], "com.apple.mail.managed");
    EXPECT_EQ(mail["PayloadOrganization"], "Quintovale\u00ae");
    // The outer identifier is the host name of the SMTP service and not the mailbox, which is why
    // the second mailbox further down has the same one.
    EXPECT_EQ(p["PayloadIdentifier"], "smtp.example.net");
    EXPECT_EQ(p["PayloadDisplayName"], "E-Mail info@example.org");
    EXPECT_EQ(p["PayloadDescription"], "iOS Configuration Profile for mailbox info@example.org");
    EXPECT_EQ(p["PayloadRemovalDisallowed"], false);
    EXPECT_EQ(p["PayloadType"], "Configuration");
    // The form of a random UUID: the third group starts with the version 4 and the fourth with 8,
    // 9, a or b. Only lower case is accepted.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(p["PayloadUUID"].get<std::string>(), uuid)) << p["PayloadUUID"];
    EXPECT_TRUE(std::regex_match(mail["PayloadUUID"].get<std::string>(), uuid));
    EXPECT_NE(p["PayloadUUID"], mail["PayloadUUID"]);

    // A second mailbox of the same service: fresh UUIDs, the same outer
    // identifier; POP3 modes give POP on 995; "&" is escaped inside the
    // profile and kept in the file name. The subdomain's own switch is not
    // asked here.
    addMailbox(2, "a&b", "ct:x", 2);
    // Switches off what autoconfig answers with a 404 in RefusalsLookAlike; the profile must still
    // be given.
    exec("UPDATE SUBDOMAINS SET SD_AUTOCONFIG=0");
    // In a path "&" separates nothing, so it needs no encoding here.
    Reply b = call("GET", "/app/mobileconfig/a&b@example.org");
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_NE(b.body.find("<string>a&amp;b@example.org</string>"), std::string::npos);
    EXPECT_EQ(b.headers["content-disposition"], "attachment; filename=\"a&b_example.org.mobileconfig\"");
    json q = plist(b.body);
    EXPECT_EQ(q["PayloadContent"][0]["EmailAddress"], "a&b@example.org");
    // An account has a single type in the profile, so mode 2, which lists both protocols in the
    // other documents, comes down to POP.
    EXPECT_EQ(q["PayloadContent"][0]["EmailAccountType"], "EmailTypePOP");
    EXPECT_EQ(q["PayloadContent"][0]["IncomingMailServerPortNumber"], 995);
    EXPECT_EQ(q["PayloadIdentifier"], p["PayloadIdentifier"]);
    // New UUIDs for every profile keep the second one from being taken for the first, although the
    // outer identifiers are equal.
    EXPECT_NE(q["PayloadUUID"], p["PayloadUUID"]);
    EXPECT_NE(q["PayloadContent"][0]["PayloadUUID"], mail["PayloadUUID"]);
    // Mode 4 gives POP like mode 2, and mode 3 further down gives IMAP like mode 1 of the first
    // mailbox.
    exec("UPDATE MAILBOXES SET MB_AUTOCONFIG=4 WHERE MB_ID=2");
    EXPECT_EQ(plist(call("GET", "/app/mobileconfig/a&b@example.org").body)["PayloadContent"][0]["EmailAccountType"],
              "EmailTypePOP");
    exec("UPDATE MAILBOXES SET MB_AUTOCONFIG=3 WHERE MB_ID=2");
    EXPECT_EQ(plist(call("GET", "/app/mobileconfig/a&b@example.org").body)["PayloadContent"][0]["EmailAccountType"],
              "EmailTypeIMAP");

    // Refusals: the same 404 for a disabled mailbox and a service without
    // discovery; an unknown mailbox, and a path the pattern refuses, 404.
    exec("UPDATE MAILBOXES SET MB_AUTOCONFIG=0 WHERE MB_ID=2");
    Reply off = call("GET", "/app/mobileconfig/a&b@example.org");
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(detail(off), "Object not found or not authorised for it");
    // This asks for the first mailbox, whose own mode is still on, so the refusal comes from the
    // service's switch.
    exec("UPDATE MAILSERVERS SET MS_CFG_DISCOVERY=0");
    Reply noDiscovery = call("GET", "/app/mobileconfig/info@example.org");
    EXPECT_EQ(noDiscovery.status, 404);
    EXPECT_EQ(detail(noDiscovery), "Object not found or not authorised for it");
    EXPECT_EQ(call("GET", "/app/mobileconfig/nobody@example.org").status, 404);
    // Paths the pattern refuses are the router's (its answer for a URI
    // variable that does not match); the handler never sees them.
    for (const std::string& path : {std::string(190, 'a') + "@example.org", std::string("a%22b@example.org"),
                                    std::string("info@example.org%0a"), std::string("..%2f..%2fetc@example.org")}) {
        // The first path has 202 characters, over the limit of 200. In the others %22, %0a and %2f
        // stand for a quote, a line feed and slashes.
        SCOPED_TRACE(path);
        Reply r = call("GET", "/app/mobileconfig/" + path);
        EXPECT_EQ(r.status, 400);
        // Only the beginning is compared, which is enough to tell the router's answer from the
        // handler's "Object not found".
        EXPECT_EQ(detail(r).rfind("Invalid input: URI variable", 0), 0u) << r.body;
    }
}

// With a certificate the profile is PKCS#7 signed data that OpenSSL
// verifies and whose content is the profile; a certificate without its key
// fails rather than sending the profile unsigned.
TEST_P(MailAutoconfig, SignedProfile)
{
    const std::string key = dir.file("key.pem"), crt = dir.file("crt.pem");
    // A self-signed certificate with an unencrypted key on the curve P-256. Being its own issuer,
    // it can serve as the trusted certificate in the verification below.
    auto gen = testsupport::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=smtp.example.net"});
    ASSERT_EQ(gen.status, 0) << gen.out;
    const std::string keyPem = testsupport::readFile(key), crtPem = testsupport::readFile(crt);
    {
        // The key column holds the encrypted form, so a bare PEM text in it would not be a key the
        // service can use.
        const std::string storedKey = Crypt::encrypt(keyPem);
        // PEM texts have line breaks, so they are bound as parameters and not put into the
        // statement. The block ends the statement before the next one runs.
        auto s = conn->prepare("INSERT INTO SSLCERTS (SSL_ID, SSL_CRT, SSL_KEY, SSL_STATUS) VALUES (5, :1, :2, 2)");
        s->bindString(crtPem.c_str());
        s->bindString(storedKey.c_str());
        s->execute();
    }
    exec("UPDATE MAILSERVERS SET MS_SSLCERT=5");
    Reply r = call("GET", "/app/mobileconfig/info@example.org");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/x-apple-aspen-config");
    ASSERT_FALSE(r.body.empty());
    // 0x30 is the tag of a DER sequence, with which signed data starts; an XML text would start
    // with "<", which is 0x3c.
    EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x30) << "the DER form, not the text";
    const std::string der = dir.file("signed.der"), content = dir.file("content.plist"), signer = dir.file("signer.pem");
    std::ofstream(der, std::ios::binary) << r.body;
    // Checks the signature and the chain up to the given certificate, and writes the signed
    // content and the signer's certificate to files of their own.
    auto verify = testsupport::run({"openssl", "smime", "-verify", "-inform", "DER", "-in", der, "-CAfile", crt,
                                    "-out", content, "-signer", signer});
    ASSERT_EQ(verify.status, 0) << verify.out;
    // The content goes through the same reader as an unsigned profile, so signing must not have
    // changed the text in a way the parser notices.
    json p = plist(testsupport::readFile(content));
    EXPECT_EQ(p["PayloadContent"][0]["EmailAddress"], "info@example.org");
    // Fingerprints compare the certificates themselves, whatever text surrounds them in the two
    // PEM files.
    auto fp = [](const std::string& file) {
        return testsupport::run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", file}).out;
    };
    EXPECT_EQ(fp(signer), fp(crt));

    // The service still refers to the certificate, but the key to sign with is gone.
    exec("UPDATE SSLCERTS SET SSL_KEY=NULL");
    Reply broken = call("GET", "/app/mobileconfig/info@example.org");
    EXPECT_EQ(broken.status, 500);
    // The error answer must hold neither the unsigned profile nor any part of a private key's PEM
    // text.
    EXPECT_EQ(broken.body.find("plist"), std::string::npos);
    EXPECT_EQ(broken.body.find("PRIVATE"), std::string::npos);
}

// Runs the cases above for the session backends, although these requests come without a login.
QV_SESSION_BACKENDS(MailAutoconfig);

} // namespace

} // namespace mailautoconfig_test
