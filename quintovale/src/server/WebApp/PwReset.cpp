#include "server/WebApp/PwReset.h"

#include "common/Crypt.h"
#include "server/Objects/Users/User.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Cli.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <iostream>
#include <libintl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kMinLength = 8;

const char* tr(const char* text)
{
    return gettext(text);
}

// Characters as the terminal shows them: a UTF-8 lead byte counts with its
// following bytes, any other byte alone.
size_t utf8Length(const std::string& s)
{
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t follow = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        i += 1 + follow;
    }
    return count;
}

// From the terminal's character set to UTF-8; on failure the converter is
// not usable and error says why.
class Converter {
public:
    Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter()
    {
        if (usable())
            iconv_close(_cd);
    }

    bool prepare(std::string& error)
    {
        const std::string& charset = libtessel::Cli::getCharset();
        _cd = iconv_open("UTF-8", charset.c_str());
        if (usable())
            return true;
        error = errno == EINVAL ? StringUtil::sprintf(tr("input charset '%s' not supported"), charset.c_str())
                                : tr("can't initialize charset conversion");
        return false;
    }
    bool usable() const { return _cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t handle() const { return _cd; }

private:
    iconv_t _cd = reinterpret_cast<iconv_t>(-1);
};

std::string conversionError(int err)
{
    switch (err) {
    case EILSEQ:
        return "Invalid input sequence";
    case EINVAL:
        return "Conversion input buffer too small.";
    case E2BIG:
        return "Conversion output buffer too small.";
    default:
        return std::string("Charset conversion error: ") + strerror(err);
    }
}

// Without a converter only ASCII can be taken.
std::string noConverterError(const std::string& converterError)
{
    if (converterError.empty())
        return tr("Unknown input character set, use environment variable LANG and try again.");
    return StringUtil::sprintf(tr("Can't convert input character to UTF-8 (%s)."), converterError.c_str());
}

// The value of QVINITPW in UTF-8; false with the reason in text.
bool toUtf8(std::string& text)
{
    bool high = false;
    for (unsigned char c : text)
        high = high || c >= 0x80;
    if (!high)
        return true;
    Converter conv;
    std::string error;
    if (!conv.prepare(error)) {
        text = noConverterError(error);
        return false;
    }
    std::string out(text.size() * 4, '\0');
    char* in = text.data();
    size_t inLeft = text.size();
    char* o = out.data();
    size_t outLeft = out.size();
    if (iconv(conv.handle(), &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) {
        text = conversionError(errno);
        return false;
    }
    out.resize(out.size() - outLeft);
    text = out;
    return true;
}

void echo(const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t w = ::write(STDOUT_FILENO, bytes, length);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        bytes += w;
        length -= static_cast<size_t>(w);
    }
}

// One line from the terminal after `prompt`, a "*" shown per character;
// false with the reason in text. Byte by byte, so that a character set with
// several bytes per character is taken whole and backspace removes a whole
// character. The prompt comes only once echo is off: what is typed right
// after it is neither shown in the clear nor discarded by the mode change.
bool readPassword(const char* prompt, std::string& text)
{
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        text = "Can't get termios settings";
        return false;
    }
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 1;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        text = "Can't change termios settings";
        return false;
    }
    std::cout << prompt << " ";
    std::cout.flush();
    fflush(stdout);

    Converter conv;
    std::string converterError;
    const bool converting = conv.prepare(converterError);

    std::string password, pending, error;
    bool done = false;
    while (!done && error.empty()) {
        char buf[8];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("Error while reading from console: ") + strerror(errno);
            break;
        }
        if (n == 0)
            break; // end of input ends the password
        for (ssize_t i = 0; i < n && !done && error.empty(); ++i) {
            const unsigned char c = static_cast<unsigned char>(buf[i]);
            if (pending.empty()) {
                if (c == '\r' || c == '\n') {
                    done = true;
                    break;
                }
                if (c == 0x08 || c == 0x7F) {
                    if (password.empty())
                        continue;
                    echo(reinterpret_cast<const char*>(&c), 1);
                    unsigned char last;
                    do {
                        last = static_cast<unsigned char>(password.back());
                        password.pop_back();
                    } while ((last & 0xC0) == 0x80 && !password.empty());
                    continue;
                }
                if (c == 0x1B) {
                    tcflush(STDIN_FILENO, TCIFLUSH);
                    break;
                }
                if (c < 0x20)
                    continue;
            }
            if (!converting) {
                if (c >= 0x80) {
                    error = noConverterError(converterError);
                    break;
                }
                password += static_cast<char>(c);
                echo("*", 1);
                continue;
            }
            pending += static_cast<char>(c);
            char out[8];
            char* in = pending.data();
            size_t inLeft = pending.size();
            char* o = out;
            size_t outLeft = sizeof out;
            if (iconv(conv.handle(), &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) {
                if (errno == EINVAL && pending.size() < 8)
                    continue; // the rest of the character is still to come
                error = conversionError(errno);
                break;
            }
            password.append(out, sizeof out - outLeft);
            pending.clear();
            echo("*", 1);
        }
    }
    echo("\n", 1);
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &saved) != 0 && error.empty())
        error = "Can't restore termios settings";
    if (!error.empty()) {
        text = error;
        return false;
    }
    text = password;
    return true;
}

// The new password from QVINITPW or the terminal; the exit status when there
// is none to use, else 0.
int obtainPassword(const std::string& login, std::string& password)
{
    if (const char* env = getenv("QVINITPW")) {
        printf(tr("Resetting password for account '%s' via environment variable QVINITPW ..."), login.c_str());
        printf("\n");
        fflush(stdout);
        password = env;
        if (!toUtf8(password)) {
            std::cerr << "Error: " << password << std::endl;
            return 64;
        }
        if (utf8Length(password) < kMinLength) {
            std::cerr << tr("Password too short, please use a longer one.") << std::endl;
            return 64;
        }
        return 0;
    }
    if (!isatty(STDIN_FILENO)) {
        std::cerr << tr("No password submitted (use environment variable QVINITPW)!") << std::endl;
        return 64;
    }
    printf(tr("You are about to reset the password for your '%s' account."), login.c_str());
    printf("\n%s\n\n", tr("If you want to abort, press <Ctrl>+<C>."));
    for (;;) {
        if (!readPassword(tr("New password (min. 8 characters):"), password)) {
            std::cerr << "Error: " << password << std::endl;
            return 64;
        }
        if (utf8Length(password) < kMinLength) {
            std::cerr << tr("Password too short, please use a longer one.") << std::endl;
            continue;
        }
        std::string again;
        if (!readPassword(tr("New password (again):"), again)) {
            std::cerr << "Error: " << again << std::endl;
            return 64;
        }
        if (again == password)
            return 0;
        std::cerr << tr("Passwords are different - please try again.") << std::endl;
    }
}

} // namespace

int PwReset::cliPwResetDialog()
{
    DB::Driver driver((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Database driver loaded: %s (%s)", driver.getName(), driver.getVersion());
    try {
        std::unique_ptr<DB::Connection> conn(driver.connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
            (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str(),
            DB::Driver::Wait::ForServer));
        // The user's stored secrets (OTP secret, kept initial password) are
        // read and written in their encrypted form.
        Crypt::init(*conn);
        // A deleted user 1 is not found: there is no administrator to reset.
        Objects::User user(*conn, 1ul, libtessel::Cli::getLanguage());

        std::string password;
        if (int status = obtainPassword(user.getLogin(), password); status != 0)
            return status;

        // Through the user's own rules and save: the field rule refuses what
        // a login could never match, pending reset codes go, and the event
        // log records the reset.
        user.password(password);
        if (user.getOtpEnabled()) {
            Log::log(Log::INFO, 0, nullptr, 0, "- disabling OTP token");
            user.otp_enabled(false);
        }
        if (user.getWebauthn()) {
            Log::log(Log::INFO, 0, nullptr, 0, "- disabling WebAuthn");
            user.webauthn_enabled(false);
        }
        {
            DB::Transaction tx(*conn);
            user.save(*conn, nullptr);
            tx.commit();
        }
        return 0;
    } catch (const DB::DBException& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        return 74;
    } catch (const basic_Object::InputException& e) {
        // The field errors say which rule refused; they never hold the value.
        Log::log(Log::EMERG, 0, nullptr, 0,
            std::string(e.what()) + (e.errors.is_null() ? std::string() : " " + e.errors.dump()));
        return 70;
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        return 70;
    }
}
