#pragma once

// The mail clients of the tests that configure real mail services:
// Python's smtplib, imaplib and poplib, each run for one exchange with a
// server on loopback. Each answers one line that tells what the server
// said.

#include "TestSupport.h"

#include <string>

namespace mailclients {

// Sends one mail; "SENT", "REFUSED <code> <text>" or "ERROR <text>".
// mode: "plain", "tls" (STARTTLS), "tlsauth" (STARTTLS and AUTH), "auth"
// (AUTH without TLS) or "smtpsauth" (implicit TLS and AUTH). The From header is the envelope sender unless a tenth argument names one;
// an eleventh argument "raw" makes the tenth the whole header instead.
inline const char* const kMailSend = R"PY(
import smtplib, ssl, sys
host, port, mode, user, pw, frm, to, body = sys.argv[1:9]
header = sys.argv[9] if len(sys.argv) > 9 else frm
raw = len(sys.argv) > 10 and sys.argv[10] == 'raw'
try:
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if mode.startswith('smtps'):
        s = smtplib.SMTP_SSL(host, int(port), timeout=30, context=ctx)
    else:
        s = smtplib.SMTP(host, int(port), timeout=30)
    s.ehlo('client.qvtest.example')
    if mode.startswith('tls'):
        s.starttls(context=ctx)
        s.ehlo('client.qvtest.example')
    if mode.endswith('auth'):
        s.login(user, pw)
    if raw:
        msg = '%s\r\nTo: %s\r\nSubject: qv test\r\n\r\n%s\r\n' % (header, to, body)
    else:
        msg = 'From: %s\r\nTo: %s\r\nSubject: qv test\r\n\r\n%s\r\n' % (header, to, body)
    # A header of 8-bit text goes as its UTF-8 bytes.
    s.sendmail(frm, [to], msg if msg.isascii() else msg.encode('utf-8', 'surrogateescape'))
    s.quit()
    print('SENT')
except smtplib.SMTPRecipientsRefused as e:
    for k, (code, text) in e.recipients.items():
        print('REFUSED %d %s' % (code, text.decode(errors='replace')))
except smtplib.SMTPResponseException as e:
    print('REFUSED %d %s' % (e.smtp_code, e.smtp_error.decode(errors='replace')))
except Exception as e:
    print('ERROR %s' % e)
)PY";

// Counts the mails of a mailbox that hold a marker: "FOUND <n>", or
// "LOGIN FAILED".
inline const char* const kImapCount = R"PY(
import imaplib, socket, sys
host, port, user, pw, marker = sys.argv[1:6]
source = sys.argv[6] if len(sys.argv) > 6 else ''
class Client(imaplib.IMAP4):
    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout,
                                        source_address=(source, 0) if source else None)
try:
    m = Client(host, int(port))
    m.login(user, pw)
    m.select('INBOX')
    typ, ids = m.search(None, 'ALL')
    found = 0
    for i in ids[0].split():
        typ, msg = m.fetch(i, '(RFC822)')
        if marker.encode() in msg[0][1]:
            found += 1
    print('FOUND %d' % found)
    m.logout()
except imaplib.IMAP4.error as e:
    print('LOGIN FAILED %s' % e)
except Exception as e:
    print('ERROR %s' % e)
)PY";

// The same count from another host: connects to the address and, in mode
// "starttls", checks the server's certificate for the name against the CA
// file before the password is sent; mode "plain" sends it without TLS.
// "FOUND <n>", "LOGIN FAILED <text>" or "ERROR <text>" (TLS refused).
inline const char* const kImapTlsCount = R"PY(
import imaplib, socket, ssl, sys
name, address, port, user, pw, marker, cafile, mode = sys.argv[1:9]
class Client(imaplib.IMAP4):
    def _create_socket(self, timeout):
        return socket.create_connection((address, self.port), timeout)
try:
    m = Client(name, int(port), timeout=30)
    if mode == 'starttls':
        m.starttls(ssl.create_default_context(cafile=cafile))
    m.login(user, pw)
    m.select('INBOX')
    typ, ids = m.search(None, 'ALL')
    found = 0
    for i in ids[0].split():
        typ, msg = m.fetch(i, '(RFC822)')
        if marker.encode() in msg[0][1]:
            found += 1
    print('FOUND %d' % found)
    m.logout()
except imaplib.IMAP4.error as e:
    print('LOGIN FAILED %s' % e)
except Exception as e:
    print('ERROR %s' % e)
)PY";

inline const char* const kPop3Count = R"PY(
import poplib, sys
host, port, user, pw = sys.argv[1:5]
try:
    p = poplib.POP3(host, int(port), timeout=30)
    p.user(user)
    p.pass_(pw)
    print('COUNT %d' % p.stat()[0])
    p.quit()
except poplib.error_proto as e:
    print('LOGIN FAILED %s' % e)
except Exception as e:
    print('ERROR %s' % e)
)PY";


inline std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// mode: "plain", "tls" (STARTTLS) or "tlsauth" (STARTTLS and AUTH).
inline std::string send(int port, const std::string& mode, const std::string& user, const std::string& pw,
    const std::string& from, const std::string& to, const std::string& body, const std::string& headerFrom = "")
{
    std::vector<std::string> args = {"python3", "-c", kMailSend, "127.0.0.1", std::to_string(port), mode, user, pw,
        from, to, body};
    if (!headerFrom.empty())
        args.push_back(headerFrom);
    return firstLine(testsupport::run(args).out);
}

// The same with a header of the caller's own: its lines (joined by CR LF,
// To and Subject are added); an empty envelope sender is the null one.
inline std::string sendWithHeader(int port, const std::string& mode, const std::string& user, const std::string& pw,
    const std::string& from, const std::string& to, const std::string& body, const std::string& header)
{
    return firstLine(testsupport::run({"python3", "-c", kMailSend, "127.0.0.1", std::to_string(port), mode, user, pw,
                                       from, to, body, header, "raw"})
                         .out);
}

// source: the loopback address to connect from ("" for the kernel's
// choice). Dovecot delays every later login from an address that was
// refused, so refusals made on purpose come from addresses of their own.
inline std::string imapCount(int port, const std::string& user, const std::string& pw, const std::string& marker,
    const std::string& source = "")
{
    return firstLine(testsupport::run(
        {"python3", "-c", kImapCount, "127.0.0.1", std::to_string(port), user, pw, marker, source}).out);
}

inline std::string pop3Count(int port, const std::string& user, const std::string& pw)
{
    return firstLine(testsupport::run({"python3", "-c", kPop3Count, "127.0.0.1", std::to_string(port), user, pw}).out);
}

} // namespace mailclients
