#pragma once
// The panel's own mails on both database backends: a panel database with a
// reseller (2, "R100") under the provider and its customer (3, "C200"), a
// configuration whose resource archive and web documents lie in a private
// directory, the archive built by tinycdb from the entries a test names, and
// Python's mail parser to read a composed message as a mail client would.

#include "CustomerFixture.h"
#include "LoopThread.h"
#include "RealService.h"

#include "main/ConfigItems.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/MailTransport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <thread>
#include <list>
#include <map>
#include <string>

namespace panelmailtest {

// A template with every placeholder, a comment and the inline logo.
inline const char* const kTemplate = "<html><head><title>###SUBJECT###</title></head>\n"
                                     "<!-- notes for the designer:\n ###CONTENT### goes below -->\n"
                                     "<body><img src=\"cid:logo\">\n###CONTENT###\n<div>###FOOTER###</div></body>"
                                     "</html>\n";
inline const char* const kDefaultLogo = "\x89PNG default logo bytes";

// What a mail parser makes of a message: the tree of parts with their
// types, parse defects, decoded text or byte count, content id and
// disposition, and the top-level headers.
inline nlohmann::json parseMail(const std::string& message, const std::string& dir)
{
    const std::string file = dir + "/message.eml";
    std::ofstream(file, std::ios::binary) << message;
    const char* script = R"PY(
import email, email.policy, json, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
def walk(p):
    d = {'type': p.get_content_type(), 'defects': [type(x).__name__ for x in p.defects]}
    if p.is_multipart():
        d['parts'] = [walk(c) for c in p.iter_parts()]
    else:
        data = p.get_payload(decode=True) or b''
        d['size'] = len(data)
        if p.get_content_maintype() == 'text':
            d['text'] = data.decode('utf-8')
        else:
            d['hex'] = data.hex()
        d['cid'] = str(p.get('Content-ID', ''))
        d['disposition'] = str(p.get('Content-Disposition', ''))
    return d
out = walk(m)
out['headers'] = {k: str(v) for k, v in m.items()}
print(json.dumps(out))
)PY";
    testsupport::RunResult r = testsupport::run({"/usr/bin/python3", "-c", script, file});
    if (r.status != 0)
        return nlohmann::json{{"error", r.out}};
    return nlohmann::json::parse(r.out);
}

inline std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A transport that keeps what it is handed, for looking at a composed mail.
struct KeptMail : MailTransport {
    void send(const std::string& f, std::list<std::string> r, std::string&& m) override
    {
        from = f;
        to = std::move(r);
        message = std::move(m);
    }
    std::string from;
    std::list<std::string> to;
    std::string message;
};

// The panel server's event loop as the mail tests run it (LoopThread.h).
using MailLoop = MainLoopThread;

class PanelMailDb : public customertest::PanelDb {
protected:
    void SetUp() override
    {
        PanelDb::SetUp();
        std::filesystem::create_directories(dir.file("res"));
        std::filesystem::create_directories(dir.file("htdocs"));
        const std::string conf = dir.file("quintovale.conf");
        std::ofstream(conf) << "base_path = " << dir.path() << "\nresource_path = res\nhttp_htdocs_path = htdocs\n"
                            << "http_url_prefix = /panel\n";
        ASSERT_TRUE(Configuration::load(conf, ConfigItems::mainProgram(), false)) << Configuration::getLastError();
        archive({{"res/_mail.html", kTemplate}, {"res/logo.png", kDefaultLogo}});
        const char* rows[] = {
            "UPDATE CUSTOMERS SET CUST_IDRIGHT=6 WHERE CUST_ID=1",
            "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
            "(2, 'R100', 1, 2, 5, 2)",
            "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
            "(3, 'C200', 2, 3, 4, 3)",
        };
        for (const char* sql : rows)
            exec(sql);
    }

    // The resource archive with exactly these entries, replaced by rename as
    // the panel's own packer does.
    void archive(const std::map<std::string, std::string>& entries)
    {
        std::string input;
        for (const auto& [key, value] : entries)
            input += "+" + std::to_string(key.size()) + "," + std::to_string(value.size()) + ":" + key + "->" +
                     value + "\n";
        input += "\n";
        const std::string path = dir.file("res/qv.res");
        testsupport::RunResult r =
            testsupport::run({"/usr/bin/cdb", "-c", "-t", dir.file("res/qv.res.tmp"), path}, input);
        ASSERT_EQ(r.status, 0) << r.out;
        CdbCache::clearCache();
    }

    // The settings row of customer (replacing one it has), with the given
    // columns set.
    void reseller(uint64_t customer, const std::string& columns, const std::string& values)
    {
        exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=" + std::to_string(customer));
        exec("INSERT INTO RESELLERS (RES_CUSTOMERID" + (columns.empty() ? "" : ", " + columns) + ") VALUES (" +
             std::to_string(customer) + (values.empty() ? "" : ", " + values) + ")");
    }

    testsupport::TempDir dir{"qvpanelmail"};
};

} // namespace panelmailtest
