// qvsam: the mail server's spam filter, a milter between Postfix and
// spamd. Each mail for a mailbox with the filter on (the settings file the
// agent's Lua scripts write) is scored by spamd as that mailbox; the
// mailbox's own levels decide: refused at its reject level, marked (the
// Subject prefix, X-Spam-Flag and X-Spam-Status) at its warn level. Senders
// on a mailbox's deny list are refused and those on its allow list taken
// unscanned. While spamd cannot be asked, mail is deferred, never taken
// unfiltered. libmilter runs each SMTP connection on a thread of its own:
// the settings are shared read-only and replaced whole when the file
// changes.
//
//   qvsam --socket unix:/var/spool/postfix/private/qvsam --spamd inet:127.0.0.1:783
//         --settings /etc/postfix/quintovale/spamfilter [--max-size BYTES] [--pidfile FILE]

#include "SpamPolicy.h"
#include "Spamd.h"

#include <libmilter/mfapi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string socket, spamd, settings, pidFile;
    size_t maxSize = 512 * 1024; // spamc's own default: larger mail is not scored
    int timeout = 60;
};
Options g_options;

// The settings and the change time of the file they were read from.
std::mutex g_settingsLock;
std::shared_ptr<const qvsam::Settings> g_settings = std::make_shared<qvsam::Settings>();
timespec g_settingsTime{};

std::shared_ptr<const qvsam::Settings> currentSettings()
{
    struct stat st {};
    std::lock_guard<std::mutex> lock(g_settingsLock);
    if (::stat(g_options.settings.c_str(), &st) != 0) {
        // No file: no mailbox has the filter on.
        g_settings = std::make_shared<qvsam::Settings>();
        g_settingsTime = {};
        return g_settings;
    }
    if (st.st_mtim.tv_sec != g_settingsTime.tv_sec || st.st_mtim.tv_nsec != g_settingsTime.tv_nsec) {
        std::ifstream in(g_options.settings);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> errors;
        g_settings = std::make_shared<qvsam::Settings>(qvsam::parseSettings(text.str(), &errors));
        g_settingsTime = st.st_mtim;
        for (const auto& e : errors)
            std::cerr << "qvsam: skipped in " << g_options.settings << ": " << e << "\n";
    }
    return g_settings;
}

// One SMTP connection's current mail.
struct Mail {
    std::string sender;
    std::vector<std::string> recipients;
    std::string message; // headers and body as spamd reads them
    bool tooLarge = false;
    bool hasSubject = false;
    std::string subject;

    void reset() { *this = Mail{}; }
    void append(const char* data, size_t n)
    {
        if (tooLarge || message.size() + n > g_options.maxSize) {
            tooLarge = true;
            message.clear();
            return;
        }
        message.append(data, n);
    }
};

Mail* mailOf(SMFICTX* ctx)
{
    return static_cast<Mail*>(smfi_getpriv(ctx));
}

std::string address(const char* arg)
{
    std::string a = arg ? arg : "";
    if (a.size() >= 2 && a.front() == '<' && a.back() == '>')
        a = a.substr(1, a.size() - 2);
    return a;
}

sfsistat onConnect(SMFICTX* ctx, char*, _SOCK_ADDR*)
{
    smfi_setpriv(ctx, new Mail);
    return SMFIS_CONTINUE;
}

sfsistat onFrom(SMFICTX* ctx, char** argv)
{
    Mail* m = mailOf(ctx);
    if (!m)
        return SMFIS_TEMPFAIL;
    m->reset();
    m->sender = address(argv[0]);
    return SMFIS_CONTINUE;
}

sfsistat onRcpt(SMFICTX* ctx, char** argv)
{
    Mail* m = mailOf(ctx);
    if (!m)
        return SMFIS_TEMPFAIL;
    // Postfix's own recipient limit is far below; this bounds memory only.
    if (m->recipients.size() < 10000)
        m->recipients.push_back(address(argv[0]));
    return SMFIS_CONTINUE;
}

sfsistat onHeader(SMFICTX* ctx, char* name, char* value)
{
    Mail* m = mailOf(ctx);
    if (!m)
        return SMFIS_TEMPFAIL;
    if (!m->hasSubject && ::strcasecmp(name, "Subject") == 0) {
        m->hasSubject = true;
        m->subject = value;
    }
    const std::string line = std::string(name) + ": " + value + "\r\n";
    m->append(line.data(), line.size());
    return SMFIS_CONTINUE;
}

sfsistat onEndOfHeaders(SMFICTX* ctx)
{
    Mail* m = mailOf(ctx);
    if (!m)
        return SMFIS_TEMPFAIL;
    m->append("\r\n", 2);
    return SMFIS_CONTINUE;
}

sfsistat onBody(SMFICTX* ctx, unsigned char* chunk, size_t n)
{
    Mail* m = mailOf(ctx);
    if (!m)
        return SMFIS_TEMPFAIL;
    m->append(reinterpret_cast<const char*>(chunk), n);
    return SMFIS_CONTINUE;
}

sfsistat refuse(SMFICTX* ctx, const char* text)
{
    smfi_setreply(ctx, const_cast<char*>("550"), const_cast<char*>("5.7.1"), const_cast<char*>(text));
    return SMFIS_REJECT;
}

sfsistat onEndOfMessage(SMFICTX* ctx)
{
    Mail* m = mailOf(ctx);
    if (!m)
        return SMFIS_TEMPFAIL;
    const auto settings = currentSettings();
    if (auto listed = qvsam::listVerdict(*settings, m->sender, m->recipients)) {
        if (listed->action == qvsam::Action::Reject)
            return refuse(ctx, "Message refused: the sender is on the recipient's block list");
        return SMFIS_CONTINUE;
    }
    if (m->tooLarge)
        return SMFIS_CONTINUE;
    std::string error;
    const auto answer = qvsam::spamdCheck(g_options.spamd, qvsam::firstFiltered(*settings, m->recipients),
                                          m->message, g_options.timeout, error);
    if (!answer) {
        std::cerr << "qvsam: " << error << "\n";
        smfi_setreply(ctx, const_cast<char*>("451"), const_cast<char*>("4.7.1"),
                      const_cast<char*>("The spam filter is unavailable, try again later"));
        return SMFIS_TEMPFAIL;
    }
    const auto verdict = qvsam::scoreVerdict(*settings, m->recipients, answer->score);
    char status[128];
    if (verdict.action == qvsam::Action::Reject)
        return refuse(ctx, "Message refused as spam");
    if (verdict.action == qvsam::Action::Mark) {
        std::snprintf(status, sizeof status, "Yes, score=%.1f required=%.1f", answer->score, verdict.warn);
        smfi_addheader(ctx, const_cast<char*>("X-Spam-Flag"), const_cast<char*>("YES"));
        smfi_addheader(ctx, const_cast<char*>("X-Spam-Status"), status);
        if (!verdict.subjectPrefix.empty()) {
            std::string subject = verdict.subjectPrefix + (m->subject.empty() ? "" : " " + m->subject);
            if (m->hasSubject)
                smfi_chgheader(ctx, const_cast<char*>("Subject"), 1, subject.data());
            else
                smfi_addheader(ctx, const_cast<char*>("Subject"), subject.data());
        }
    } else {
        const auto it = settings->find(qvsam::firstFiltered(*settings, m->recipients));
        std::snprintf(status, sizeof status, "No, score=%.1f required=%.1f", answer->score,
                      it == settings->end() ? 0.0 : it->second.warn);
        smfi_addheader(ctx, const_cast<char*>("X-Spam-Status"), status);
    }
    return SMFIS_CONTINUE;
}

sfsistat onAbort(SMFICTX* ctx)
{
    if (Mail* m = mailOf(ctx))
        m->reset();
    return SMFIS_CONTINUE;
}

sfsistat onClose(SMFICTX* ctx)
{
    delete mailOf(ctx);
    smfi_setpriv(ctx, nullptr);
    return SMFIS_CONTINUE;
}

int usage()
{
    std::cerr << "usage: qvsam --socket unix:PATH|inet:PORT@HOST --spamd unix:PATH|inet:HOST:PORT "
                 "--settings FILE [--max-size BYTES] [--pidfile FILE]\n";
    return 64;
}

bool writePidFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(::getpid()) + "\n";
    const bool written =
        ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    if (!written)
        errno = err;
    return written && closed;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--socket")
            g_options.socket = v;
        else if (k == "--spamd")
            g_options.spamd = v;
        else if (k == "--settings")
            g_options.settings = v;
        else if (k == "--pidfile")
            g_options.pidFile = v;
        else if (k == "--max-size")
            g_options.maxSize = std::stoul(v);
        else
            return usage();
    }
    if (argc % 2 != 1 || g_options.socket.empty() || g_options.spamd.empty() || g_options.settings.empty())
        return usage();
    smfiDesc desc{};
    desc.xxfi_name = const_cast<char*>("qvsam");
    desc.xxfi_version = SMFI_VERSION;
    desc.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS;
    desc.xxfi_connect = onConnect;
    desc.xxfi_envfrom = onFrom;
    desc.xxfi_envrcpt = onRcpt;
    desc.xxfi_header = onHeader;
    desc.xxfi_eoh = onEndOfHeaders;
    desc.xxfi_body = onBody;
    desc.xxfi_eom = onEndOfMessage;
    desc.xxfi_abort = onAbort;
    desc.xxfi_close = onClose;
    // The socket lies in Postfix's private directory, which only Postfix
    // may enter: the directory, not the socket's mode, keeps others out.
    ::umask(0111);
    // A socket a stopped qvsam left behind is taken over (the 1).
    if (smfi_register(desc) == MI_FAILURE || smfi_setconn(const_cast<char*>(g_options.socket.c_str())) == MI_FAILURE ||
        smfi_opensocket(1) == MI_FAILURE) {
        std::cerr << "qvsam: cannot listen on " << g_options.socket << "\n";
        return 1;
    }
    // The umask above would leave the PID file writable by anyone: its
    // readers (the agent, a service manager) trust the number in it.
    if (!g_options.pidFile.empty() && !writePidFile(g_options.pidFile)) {
        std::cerr << "qvsam: cannot write " << g_options.pidFile << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    currentSettings();
    const int status = smfi_main() == MI_SUCCESS ? 0 : 1;
    // A stopped milter leaves no number another process may come to carry.
    if (!g_options.pidFile.empty())
        ::unlink(g_options.pidFile.c_str());
    return status;
}
