#include "agent/handlers/AppInstaller.h"

#include "agent/AgentContext.h"
#include "agent/handlers/AppInstallerSteps.h"
#include "agent/platform/UidSwitchGuard.h"
#include "common/ProcessManager.h"
#include "common/Util.h"

#include "libtessel/Socket/Http/HttpClient.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UniqueFd.h"
#include "libtessel/Util/Util.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

struct Settings {
    std::string php;
    std::string cache = "/var/cache/quintovale/installer";
    std::string downloads = "/var/cache/quintovale/downloads";
    std::string trustedPrefix;
    std::string caDer;
    std::string downloadUser = "quintovale";
};

std::mutex settingsMutex;
Settings settings;

Settings current()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings;
}

const char* const kPath = "PATH=/usr/local/bin:/usr/bin:/bin:/usr/X11R6/bin";

const std::vector<std::string> kShortSettings = {"include_path=/usr/lib/quintovale/php",
                                                 "open_basedir=none",
                                                 "register_argc_argv=on",
                                                 "safe_mode=off",
                                                 "display_errors=stderr",
                                                 "display_startup_errors=on"};
const std::vector<std::string> kLongSettings = {"include_path=/usr/lib/quintovale/php",
                                                "memory_limit=128M",
                                                "open_basedir=none",
                                                "register_argc_argv=on",
                                                "safe_mode=off",
                                                "error_reporting=E_ALL",
                                                "display_errors=stderr",
                                                "display_startup_errors=on"};

// A directory of the agent's own (not below any tenant's tree), made when
// missing with the owner and mode given.
void ownDirectory(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw std::runtime_error("Installer directory " + path + " is not a directory");
        return;
    }
    // Each missing parent open to all: the web spaces' users read the
    // installers below it, whatever umask the agent runs with.
    std::string at;
    for (const auto& part : std::filesystem::path(path).parent_path()) {
        at = (at.empty() || at == "/") ? at + part.string() : at + "/" + part.string();
        if (::mkdir(at.c_str(), 0755) == 0)
            ::chmod(at.c_str(), 0755);
    }
    if (::mkdir(path.c_str(), 0700) != 0 || ::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to prepare %s: %s", path.c_str(), strerror(errno)));
}

} // namespace

namespace appinstaller {

std::string checkedName(const json& data, const char* key)
{
    const std::string value = data.at(key).get<std::string>();
    bool plain = !value.empty() && value.size() <= 128 && value[0] != '.' && value != "..";
    for (unsigned char c : value)
        if (c == '/' || c < 0x20 || c == 0x7f)
            plain = false;
    if (!plain)
        throw std::runtime_error(StringUtil::sprintf("The %s is not allowed: %s", key,
                                                     StringUtil::hexEscapeNonPrintable(value.substr(0, 64)).c_str()));
    return value;
}

Account webAccount(const std::string& user)
{
    Account a;
    a.name = user;
    std::tie(a.uid, a.primary) = ::Util::getpwnam(user);
    a.gid = ::Util::getgrnam(user);
    if (a.uid == 0 || a.gid == 0)
        throw std::runtime_error("An installer never runs as root");
    return a;
}

std::string installerPath(const std::string& name)
{
    return current().cache + "/" + name;
}

bool exists(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

std::string varsFile(const std::string& name)
{
    // A leading dot is no installer's name: the list never meets one.
    return current().cache + "/.vars-" + name;
}

} // namespace

std::set<std::string> declaredVars(const std::string& name)
{
    std::set<std::string> out;
    std::ifstream in(varsFile(name));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.insert(line);
    return out;
}

void storeDeclaredVars(const std::string& name, const std::vector<std::string>& vars)
{
    const std::string path = varsFile(name);
    const std::string staged = path + ".new";
    {
        std::ofstream out(staged, std::ios::trunc);
        for (const auto& v : vars)
            if (v.find('\n') == std::string::npos)
                out << v << "\n";
        if (!out.flush())
            throw std::runtime_error("Failed to store the installer's variables");
    }
    if (::rename(staged.c_str(), path.c_str()) != 0)
        throw std::runtime_error(StringUtil::sprintf("Failed to store the installer's variables: %s", strerror(errno)));
}

void checkVarName(const std::string& name, const std::set<std::string>& declared)
{
    // Names the agent sets itself, and names that change how the
    // interpreter or the programs it starts behave.
    static const std::set<std::string> reserved = {"PATH",          "HOME",          "SHELL",
                                                   "IFS",           "ENV",           "BASH_ENV",
                                                   "CDPATH",        "PHPRC",         "PHP_INI_SCAN_DIR",
                                                   "TMPDIR",        "GCONV_PATH",    "LOCPATH",
                                                   "NLSPATH",       "MALLOC_CHECK_", "QV_LANG",
                                                   "QV_SRC",        "QV_DST",        "QV_RUN_AS_USER",
                                                   "QV_MYSQL_HOST", "QV_MYSQL_DB",   "QV_MYSQL_USER",
                                                   "QV_MYSQL_PW",   "QV_PHP"};
    bool shape = !name.empty() && name.size() <= 64 && name[0] >= 'A' && name[0] <= 'Z';
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            shape = false;
    const bool allowed =
        shape && !reserved.count(name) && name.rfind("LD_", 0) != 0 && (declared.count(name) || name == "QV_DOMAIN");
    if (!allowed)
        throw std::runtime_error(StringUtil::sprintf("Installer variable '%s' is not accepted",
                                                     StringUtil::hexEscapeNonPrintable(name.substr(0, 64)).c_str()));
}

void start(AppInstaller::Process& process, const Run& run)
{
    std::vector<std::string> args;
    const auto& set = run.settings == PhpSettings::Short ? kShortSettings : kLongSettings;
    for (const auto& s : set) {
        args.push_back("-d");
        args.push_back(s);
    }
    args.push_back(run.installer);
    args.push_back(run.verb);
    std::vector<std::string> env{kPath};
    env.insert(env.end(), run.env.begin(), run.env.end());
    if (run.umask)
        process.setUmask(*run.umask);
    // What the installer starts ends with it, at its time limit as well.
    process.ownProcessGroup(true);
    UidSwitchGuard guard(run.uid, run.gid);
    UidSwitchStep as(guard);
    process.exec(current().php, args, run.timeoutSeconds, env, run.installer);
    process.startWatchers();
}

void send(const std::string& command, unsigned taskId, const json& data)
{
    QvcpPacket packet(command, data, 1);
    if (taskId != 0)
        packet.setTaskId(taskId);
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
}

std::string trimmed(const std::string& text)
{
    return StringUtil::ctrim(text, " \t\n\f\r\v");
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text.substr(at, end - at));
        if (!line.empty())
            out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> tabPieces(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        out.push_back(trimmed(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at)));
        if (tab == std::string::npos)
            return out;
        at = tab + 1;
    }
}

std::string fromSeventh(const std::string& text)
{
    return text.substr(6);
}

std::string floodText()
{
    return "Installer wrote more than " + std::to_string(AppInstaller::kMaxOutput) + " bytes of output";
}

} // namespace appinstaller

using namespace appinstaller;

// -- the process of one run

AppInstaller::Process::Process(EventLoop& loop, bool blocking, std::string key, unsigned taskId,
                               std::string answerCommand, json data)
    : ::Process(loop, blocking, std::move(key))
    , _taskId(taskId)
    , _answerCommand(std::move(answerCommand))
    , _data(std::move(data))
{
}

AppInstaller::Process::~Process()
{
    _exitCallback = nullptr;
}

void AppInstaller::Process::checkFlood()
{
    // Checked before each read: what one read adds is bounded, and the
    // killed child's pipes end soon after.
    if (!_flooded && (getStdout().size() > kMaxOutput || getStderr().size() > kMaxOutput)) {
        _flooded = true;
        signal(SIGKILL);
    }
}

void AppInstaller::Process::stdoutHandler(int revents)
{
    checkFlood();
    ::Process::stdoutHandler(revents);
}

void AppInstaller::Process::stderrHandler(int revents)
{
    checkFlood();
    ::Process::stderrHandler(revents);
}

void AppInstaller::Process::timeoutHandler(int revents)
{
    ::Process::timeoutHandler(revents);
    if (!_data.is_object())
        _data = json::object();
    _data["status"] = false;
    _data["detail"] = kTimedOut;
    try {
        appinstaller::send(_answerCommand, _taskId, _data);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Appinstaller time-out answer: %s", e.what());
    }
}

void AppInstaller::Process::exitHandler(int pid, int status)
{
    ::Process::exitHandler(pid, status);
    if (_exitCallback) {
        try {
            _exitCallback(pid, status);
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Appinstaller exit callback: %s", e.what());
        }
    }
    ProcessManager::close(*this);
}

// -- settings and routes

void AppInstaller::addRoutes(QvcpRouter& router)
{
    router.addCmd("wai.getvars.request", true, &AppInstaller::getVars);
    router.addCmd("wai.download.request", true, &AppInstaller::download);
    router.addCmd("wai.install.request", true, &AppInstaller::install);
    router.addCmd("wai.uninstall.request", true, &AppInstaller::uninstall);
}

void AppInstaller::setPhpBinary(const std::string& path)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings.php = path;
}

std::string AppInstaller::phpBinary()
{
    return current().php;
}

void AppInstaller::setDirectories(const std::string& installerCache, const std::string& downloads)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings.cache = installerCache;
    settings.downloads = downloads;
}

std::string AppInstaller::installerCache()
{
    return current().cache;
}

std::string AppInstaller::downloadCache()
{
    return current().downloads;
}

void AppInstaller::setRepository(const std::string& trustedPrefix, const std::string& caFile)
{
    std::string der = caFile.empty() ? std::string() : common::Util::pemCertificatesToDer(caFile);
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings.trustedPrefix = trustedPrefix;
    settings.caDer = std::move(der);
}

void AppInstaller::setDownloadUser(const std::string& user)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    settings.downloadUser = user;
}

// -- the installer's retrieval

bool AppInstaller::doInstallerDownload(const std::string& repo, const std::string& name, const std::string& sha1,
                                       const std::string& destination, std::string& error)
{
    const Settings s = current();
    const std::string url = repo + (StringUtil::endsWith(repo, "/") ? "" : "/") + name + ".gz";
    auto fail = [&error](std::string text) {
        error = std::move(text);
        Log::log(Log::ERR, 0, nullptr, 0, error);
        return false;
    };
    // Only over verified TLS: the installer runs with a tenant's rights and
    // its digest comes from the panel, not from the repository.
    if (!StringUtil::startsWith(url, "https://"))
        return fail("AppInstaller(download): the repository is not an https URL: " + url.substr(0, 200));
    ownDirectory(s.cache, 0, 0, 0755);

    HttpClient client;
    client.setUrl(url, Http::GET);
    client.setProtocols("https");
    client.setFollowRedirect(false);
    client.sslVerifyPeer(true);
    client.sslVerifyHost(true);
    client.sslVerifyStatus(false);
    if (!s.trustedPrefix.empty() && !s.caDer.empty() && StringUtil::startsWith(url, s.trustedPrefix))
        client.setCaStore(reinterpret_cast<const unsigned char*>(s.caDer.data()), s.caDer.size(), cURLpp::CA_STORE_DER);
    client.setUserAgent("Quintovale 3.3.0");
    client.setTimeout(10);
    auto tooLarge = std::make_shared<std::atomic<bool>>(false);
    client.setProgressCallback([tooLarge](long total, long now, long, long) {
        if (total > static_cast<long>(kMaxInstallerGz) || now > static_cast<long>(kMaxInstallerGz)) {
            *tooLarge = true;
            return 1;
        }
        return 0;
    });
    HttpResult result;
    try {
        client.execute(&result);
    } catch (const std::runtime_error&) {
        if (*tooLarge)
            throw std::runtime_error("AppInstaller(download): the installer is larger than "
                                     + std::to_string(kMaxInstallerGz) + " bytes");
        throw;
    }
    if (result.getStatus() != 200)
        return fail(StringUtil::sprintf("AppInstaller(download): Http error: %d: %s", result.getStatus(),
                                        result.getStatusTxt().substr(0, 200).c_str()));

    // Written under a name no installer has and linked into place once its
    // digest matched: a run that starts meanwhile never finds half a file,
    // and of two fetches at once the second finds the first's.
    static std::atomic<unsigned> fetches{0};
    const std::string staged = destination.substr(0, destination.rfind('/') + 1) + ".part-" +
                               std::to_string(::getpid()) + "-" + std::to_string(++fetches);
    const mode_t old = ::umask(0);
    UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664));
    const int openErrno = errno;
    ::umask(old);
    if (!fd)
        return fail(StringUtil::sprintf("Failed to open installer destination file '%s': %s", destination.c_str(),
                                        strerror(openErrno)));
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } dropStaged{staged};
    try {
        common::Util::gunzip(result.getBody(), fd.get(), kMaxInstaller);
    } catch (const std::exception& e) {
        return fail(StringUtil::sprintf("Failed to gunzip received installer: %s", e.what()));
    }
    Hash hash(Hash::SHA1);
    {
        std::ifstream in(staged, std::ios::binary);
        char buf[65536];
        while (in.read(buf, sizeof buf) || in.gcount() > 0)
            hash.update(buf, static_cast<size_t>(in.gcount()));
    }
    const auto digest = hash.final();
    const std::string got = StringUtil::toHex(digest.data(), digest.size());
    if (!StringUtil::caseIcompare(got, sha1))
        return fail("AppInstaller(download): the installer's SHA-1 digest " + got + " does not match the published " +
                    sha1.substr(0, 64));
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
        return fail(StringUtil::sprintf("Failed to write installer '%s': %s", destination.c_str(), strerror(errno)));
    if (::link(staged.c_str(), destination.c_str()) != 0)
        return fail(StringUtil::sprintf("Failed to open installer destination file '%s': %s", destination.c_str(),
                                        strerror(errno)));
    return true;
}

// -- "download": the application's data into the data cache

void AppInstaller::download(QvcpRequest&, json& data)
{
    const json appid = data.is_object() && data.contains("appid") ? data["appid"] : json(nullptr);
    const std::string name = data.at("name").get<std::string>();
    const std::string lang = data.at("lang").get<std::string>();
    try {
        const std::string installer = installerPath(checkedName(data, "name"));
        if (!exists(installer)) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Installer (%s) does not exist on disk", installer.c_str());
            send("wai.download.response", 0, {{"appid", appid}, {"detail", kMissing}, {"status", false}});
            return;
        }
        const Settings s = current();
        const auto [uid, gid] = ::Util::getpwnam(s.downloadUser);
        if (uid == 0)
            throw std::runtime_error("An installer never runs as root");
        // What it fetches is read by the install runs of every web space.
        ownDirectory(s.downloads, uid, gid, 0755);
        auto& process =
            ProcessManager::newProcess<Process>(false, kGroup, 0u, "wai.download.response", json{{"appid", appid}});
        process.setExitHandler([&process, appid](int, int) {
            json answer{{"appid", appid}};
            try {
                if (process.flooded())
                    answer.update({{"detail", floodText()}, {"status", false}});
                else if (process.getReadBuff().rfind("OK", 0) == 0)
                    answer["status"] = true;
                else
                    answer.update({{"detail", "Installer failed to download application data"},
                                   {"status", false},
                                   {"stderr", trimmed(process.getErrBuff())},
                                   {"stdout", trimmed(process.getReadBuff())}});
            } catch (const std::exception& e) {
                answer = {{"appid", appid}, {"detail", e.what()}, {"status", false}};
            }
            send("wai.download.response", 0, answer);
        });
        try {
            start(process,
                  {installer,
                   "download",
                   PhpSettings::Short,
                   uid,
                   gid,
                   {"QV_LANG=" + lang, "QV_DST=" + s.downloads},
                   60,
                   022u});
        } catch (...) {
            ProcessManager::close(process);
            throw;
        }
    } catch (const std::runtime_error& e) {
        send("wai.download.response", 0, {{"appid", appid}, {"detail", e.what()}, {"status", false}});
    }
}
