#pragma once
// The running panel with agents and browsers around it: a CA made with
// OpenSSL for the test, managed servers' agents (the agent peer) logging in
// over the control-protocol listener with TLS on 127.0.0.2, the panel host's
// own agent on the internal socket, long-lived peers that are fed packets
// on their standard input, and browsers (HTTP and WebSocket clients in
// Python) with a real session cookie. The panel keeps its data in SQLite or,
// for a test whose backend() is "MariaDB", in a fresh database of the
// suite's MariaDB server, reached over TCP as the service user would.

#include "ServiceFixture.h"

#include "MariaDbTestServer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

namespace servicetest {

// A child process that runs until it ends or is killed, with its standard
// input a pipe and its output collected in a file.
class LiveChild {
public:
    LiveChild(const std::vector<std::string>& args, const std::string& outPath) : _out(outPath)
    {
        int in[2];
        // Close-on-exec: a later child must not keep this input open.
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid == 0) {
            int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            std::vector<char*> argv;
            std::vector<std::string> copy = args;
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        _in = in[1];
    }
    ~LiveChild()
    {
        closeInput();
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int st = 0;
            waitpid(_pid, &st, 0);
        }
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;

    void write(const std::string& line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(::write(_in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void closeInput()
    {
        if (_in >= 0)
            ::close(_in);
        _in = -1;
    }
    std::string output() const { return readFile(_out); }
    // Waits until the output (from `from` on) holds the text.
    bool waitFor(const std::string& text, size_t from = 0, double seconds = testsupport::kWaitSeconds) const
    {
        return servicetest::waitFor(
            [&] {
                std::string o = output();
                return o.size() > from && o.find(text, from) != std::string::npos;
            },
            seconds);
    }
    // Waits until the child ended; its exit status, or -1.
    int wait(double seconds = testsupport::kWaitSeconds)
    {
        int status = -1;
        bool done = servicetest::waitFor(
            [&] {
                int st = 0;
                if (waitpid(_pid, &st, WNOHANG) == _pid) {
                    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                    _pid = -1;
                    return true;
                }
                return false;
            },
            seconds);
        return done ? status : -1;
    }

private:
    std::string _out;
    pid_t _pid = -1;
    int _in = -1;
};

class AgentService : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        pki = tmp / "pki";
        mkdir(pki.c_str(), 0755);
        makeCa("ca", "Panel test CA");
        issue("ca", "panel", "panel.example");
        issue("ca", "web1", "web1");
        issue("ca", "web2", "web2");
        std::ofstream(tmp / "qvcp.pem") << readFile(pki + "/panel.crt") << readFile(pki + "/panel.key");
        qvcpPort = freePort();
        dataPort = freePort();
        if (backend() == "MariaDB")
            mariadb = std::make_unique<mariadbtest::TestDatabase>();
    }

    // "SQLite" or "MariaDB".
    virtual std::string backend() const { return "SQLite"; }

    // The configuration's database lines.
    std::string databaseConfig() const
    {
        if (!mariadb)
            return "";
        const mariadbtest::Server& s = mariadbtest::server();
        return "db_driver = mysql\ndb_host = " + s.host + "\ndb_name = " + mariadb->name + "\ndb_user = " + s.user +
               "\ndb_password = " + s.password + "\ndb_options = port=" + std::to_string(s.port) + "\n";
    }

    void openssl(std::vector<std::string> args)
    {
        args.insert(args.begin(), "openssl");
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    void makeCa(const std::string& name, const std::string& cn)
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=" + cn, "-keyout", pki + "/" + name + ".key", "-out", pki + "/" + name + ".crt"});
        openssl({"x509", "-in", pki + "/" + name + ".crt", "-outform", "DER", "-out", pki + "/" + name + ".der"});
    }

    void issue(const std::string& ca, const std::string& name, const std::string& cn)
    {
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + cn,
            "-keyout", pki + "/" + name + ".key", "-out", pki + "/" + name + ".csr"});
        openssl({"x509", "-req", "-in", pki + "/" + name + ".csr", "-CA", pki + "/" + ca + ".crt", "-CAkey",
            pki + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-out", pki + "/" + name + ".crt"});
    }

    // Starts the service (again, when it ran before) and waits for the
    // panel host's own agent.
    // The service's configuration: the agents' TLS listener on 127.0.0.2
    // with the test CA, and the database the fixture runs on.
    void writeServiceConfig()
    {
        conf = tmp / "quintovale.conf";
        std::string c = config(extraConfig);
        c.replace(c.find("qvcp_socket =\n"), 14, "");
        if (mariadb)
            for (const char* key : {"db_driver = ", "db_name = ", "db_options = "}) {
                size_t at = c.find(key);
                c.erase(at, c.find('\n', at) + 1 - at);
            }
        c += databaseConfig();
        std::ofstream(conf) << c << "qvcp_socket = 127.0.0.2:" << qvcpPort << "\n"
                            << "qvcp_data_port_offset = " << (dataPort - qvcpPort) << "\n"
                            << "qvcp_ssl_certificate = qvcp.pem\n"
                            << "qvcp_ssl_ca = " << pki << "/ca.crt\n";
    }

    void start()
    {
        writeServiceConfig();
        size_t from = readFile(tmp / "quintovale.log").size();
        auto r = qv({"-c", conf});
        ASSERT_EQ(r.status, 0) << r.out << readFile(tmp / "quintovale.log");
        sup = pidFromFile();
        ASSERT_TRUE(waitFor([&] {
            return readFile(tmp / "quintovale.log").find("Incoming (internal) QVCP connection", from) !=
                   std::string::npos;
        })) << readFile(tmp / "quintovale.log");
    }

    void stop()
    {
        int pid = pidFromFile();
        EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
        EXPECT_TRUE(waitFor([pid] { return !alive(pid); }));
    }

    void sql(const std::string& statement)
    {
        if (mariadb) {
            ASSERT_NO_THROW(mariadbtest::RawConnection(mariadb->name).exec(statement)) << statement;
            return;
        }
        auto r = run({"/usr/bin/python3", "-c",
            "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20); c.execute(sys.argv[2]); c.commit()",
            tmp / "db/panel.db", statement});
        ASSERT_EQ(r.status, 0) << statement << "\n" << r.out;
    }

    // The rows, one line each, columns joined by "|", NULL as "".
    std::string query(const std::string& statement)
    {
        if (mariadb)
            return mariadbRows(statement);
        auto r = run({"/usr/bin/python3", "-c",
            "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20)\n"
            "for row in c.execute(sys.argv[2]): print('|'.join('' if v is None else str(v) for v in row))",
            tmp / "db/panel.db", statement});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    std::string mariadbRows(const std::string& statement)
    {
        mariadbtest::RawConnection raw(mariadb->name);
        if (mysql_query(raw.get(), statement.c_str()) != 0) {
            ADD_FAILURE() << statement << ": " << mysql_error(raw.get());
            return "";
        }
        std::string out;
        if (MYSQL_RES* res = mysql_store_result(raw.get())) {
            const unsigned columns = mysql_num_fields(res);
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                for (unsigned i = 0; i < columns; ++i)
                    out += std::string(i ? "|" : "") + (row[i] ? row[i] : "");
                out += "\n";
            }
            mysql_free_result(res);
        }
        return out;
    }

    std::string log() const { return readFile(tmp / "quintovale.log"); }
    size_t logSize() const { return log().size(); }
    // A line of the log (from `from` on) that holds every text.
    bool logLine(const std::vector<std::string>& texts, size_t from = 0, double seconds = testsupport::kWaitSeconds) const
    {
        return waitFor(
            [&] {
                std::string l = log();
                if (l.size() <= from)
                    return false;
                std::istringstream lines(l.substr(from));
                std::string line;
                while (std::getline(lines, line)) {
                    bool all = true;
                    for (const auto& t : texts)
                        all = all && line.find(t) != std::string::npos;
                    if (all)
                        return true;
                }
                return false;
            },
            seconds);
    }

    std::string tcp() const { return "127.0.0.2:" + std::to_string(qvcpPort); }
    std::string internal() const { return "socket:@qvclient-internal-" + std::to_string(sup); }
    std::vector<std::string> tlsArgs(const std::string& cert) const
    {
        return {"--ca", pki + "/ca.der", "--cert", pki + "/" + cert + ".crt", "--key", pki + "/" + cert + ".key"};
    }

    // A managed server's agent that stays logged in and sends every line
    // written to it.
    std::unique_ptr<LiveChild> agent(const std::string& hostId, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {AGENT_PEER, tcp(), hostId, "--hold", "--stdin", "--timeout", "120"};
        auto tls = tlsArgs(hostId);
        args.insert(args.end(), tls.begin(), tls.end());
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = std::make_unique<LiveChild>(args, tmp / ("agent-" + hostId + "-" + std::to_string(++peers)));
        EXPECT_TRUE(child->waitFor("AUTH_OK")) << child->output() << log();
        return child;
    }

    // One request of a browser (see peers/panel_client.py).
    nlohmann::json browser(const nlohmann::json& request)
    {
        auto r = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"}, request.dump());
        nlohmann::json answer = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << r.out;
        return answer.is_object() ? answer : nlohmann::json::object();
    }

    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale" + path;
    }

    static std::string cookieOf(const nlohmann::json& answer)
    {
        std::string header = answer.value("setCookie", "");
        if (header.rfind("id=", 0) != 0)
            return "";
        return header.substr(3, header.find(';') - 3);
    }

    struct Login {
        std::string id;
        std::string cookie;
    };

    Login login(const std::string& user, const std::string& password)
    {
        auto a = browser({{"method", "POST"}, {"url", url("/app/login")},
            {"json", {{"login", user}, {"passwd", password}, {"auth", {{"confirm", true}}}}}});
        EXPECT_EQ(a.value("status", 0), 200) << a.dump();
        return {a["body"].value("id", ""), cookieOf(a)};
    }

    // A browser's WebSocket of that session; "open" once connected.
    std::unique_ptr<LiveChild> websocket(const Login& session, const std::string& protocol = "qvws1")
    {
        std::string target = "wss://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/app/ws";
        if (!session.id.empty())
            target += "?id=" + session.id;
        return std::make_unique<LiveChild>(
            std::vector<std::string>{"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/ws_client.py", target,
                session.cookie, protocol},
            tmp / ("ws-" + std::to_string(++peers)));
    }

    std::unique_ptr<mariadbtest::TestDatabase> mariadb;
    std::string pki;
    std::string conf;
    // Lines added to the configuration that start() writes.
    std::string extraConfig;
    int qvcpPort = 0;
    int dataPort = 0;
    int sup = 0;
    int peers = 0;
};

} // namespace servicetest
