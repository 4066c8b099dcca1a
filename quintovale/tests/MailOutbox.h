#pragma once
// Where the panel's mails of a test go: the sendmail program (the method of
// a reseller's mail settings without SMTP) into a private Postfix queue of
// the service helper, with a resource archive of the test's own holding a
// small mail template. The configuration is loaded again with the panel's
// items (its URL prefix kept); MAIL_CONFIG points sendmail at the queue
// while the outbox lives.

#include "RealService.h"

#include "main/ConfigItems.h"

#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class MailOutbox {
public:
    explicit MailOutbox(RealService& svc) : _svc(svc), _conf(svc.postfixQueue())
    {
        std::string prefix;
        try {
            prefix = (*cfg)["http_url_prefix"];
        } catch (const std::runtime_error&) {
        }
        std::filesystem::create_directories(svc.path("/res"));
        const std::string page = "<html>###CONTENT###</html>";
        testsupport::RunResult packed =
            testsupport::run({"/usr/bin/cdb", "-c", svc.path("/res/qv.res")},
                             "+14," + std::to_string(page.size()) + ":res/_mail.html->" + page + "\n\n");
        if (packed.status != 0)
            throw std::runtime_error("cdb: " + packed.out);
        CdbCache::clearCache();
        std::ofstream(svc.path("/quintovale.conf")) << "base_path = " << svc.root() << "\nresource_path = res\n"
                                                     << "http_url_prefix = " << prefix << "\n";
        if (!Configuration::load(svc.path("/quintovale.conf"), ConfigItems::mainProgram(), false))
            throw std::runtime_error(Configuration::getLastError());
        setenv("MAIL_CONFIG", _conf.c_str(), 1);
    }
    ~MailOutbox() { unsetenv("MAIL_CONFIG"); }
    MailOutbox(const MailOutbox&) = delete;
    MailOutbox& operator=(const MailOutbox&) = delete;

    // The queue files of the mails taken so far.
    std::vector<std::string> queued() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(_svc.path("/var/spool/postfix/maildrop")))
            out.push_back(e.path());
        return out;
    }
    // A queue file as postcat shows it: envelope ("sender: ", "recipient: ")
    // and message.
    std::string show(const std::string& file) const
    {
        return testsupport::run({"/usr/bin/env", "MAIL_CONFIG=" + _conf, "/usr/sbin/postcat", file}).out;
    }

private:
    RealService& _svc;
    std::string _conf;
};
