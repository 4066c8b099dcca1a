#include "server/WebApp/PwReset.h"

#include "server/Objects/PasswordHash.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Cli.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <openssl/rand.h>
#include <iostream>
#include <libintl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A new stored password: 8 random salt bytes and 300000 plus up to 49999
// random iterations, so that equal passwords never give equal texts.
std::string newStoredPassword(const std::string& password)
{
    std::vector<unsigned char> salt(8);
    uint32_t r = 0;
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1
        || RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        throw std::runtime_error("no random bytes for the password salt");
    const std::string hashed = PasswordHash::pbkdf2(password, salt, 300000 + r % 50000);
    if (hashed.empty())
        throw std::runtime_error("password hashing failed");
    return "{PBKDF2}" + hashed;
}

const char* tr(const char* text)
{
    return gettext(text);
}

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

// From the terminal's character set to UTF-8; false with the reason in text.
bool toUtf8(std::string& text)
{
    bool high = false;
    for (unsigned char c : text)
        high = high || c >= 0x80;
    if (!high)
        return true;
    iconv_t cd = iconv_open("UTF-8", libtessel::Cli::getCharset().c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        text = std::string("iconv_open() failed: ") + strerror(errno);
        return false;
    }
    std::string out(text.size() * 4, '\0');
    char* in = text.data();
    size_t inLeft = text.size();
    char* o = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        text = std::string("iconv() failed: ") + strerror(errno);
        return false;
    }
    out.resize(out.size() - outLeft);
    text = out;
    return true;
}

// One line from the terminal without echo.
bool readPassword(std::string& text)
{
    termios old{};
    if (tcgetattr(STDIN_FILENO, &old) != 0) {
        text = std::string("tcgetattr() failed: ") + strerror(errno);
        return false;
    }
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string line;
    bool ok = static_cast<bool>(std::getline(std::cin, line));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::cout << std::endl;
    if (!ok) {
        text = "no input";
        return false;
    }
    text = line;
    return toUtf8(text);
}

} // namespace

int PwReset::cliPwResetDialog()
{
    DB::Driver driver((*cfg)["db_driver"].c_str(), (*cfg)["library_path"].c_str());
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Database driver loaded: %s (%s)", driver.getName(), driver.getVersion());
    try {
        std::unique_ptr<DB::Connection> conn(driver.connect((*cfg)["db_host"].c_str(), (*cfg)["db_name"].c_str(),
            (*cfg)["db_user"].c_str(), (*cfg)["db_password"].c_str(), (*cfg)["db_options"].c_str()));
        std::string login;
        int32_t otp = 0, webauthn = 0;
        {
            std::unique_ptr<DB::Statement> st(
                conn->prepare("SELECT U_LOGIN, U_OTPTYPE, U_2FA FROM USERS WHERE U_ID=1"));
            st->execute();
            DB::Row* row = st->fetchRow();
            if (!row)
                throw std::runtime_error("user 1 not found");
            login = row->string("U_LOGIN");
            otp = row->string("U_OTPTYPE") ? row->int32("U_OTPTYPE") : 0;
            webauthn = row->string("U_2FA") ? row->int32("U_2FA") : 0;
        }

        std::string password;
        if (const char* env = getenv("QVINITPW")) {
            printf(tr("Resetting password for account '%s' via environment variable QVINITPW ...\n"), login.c_str());
            password = env;
            if (!toUtf8(password)) {
                std::cerr << "Error: " << password << std::endl;
                return 64;
            }
            if (utf8Length(password) < 8) {
                std::cerr << tr("Password too short, please use a longer one.") << std::endl;
                return 64;
            }
        } else if (isatty(STDIN_FILENO)) {
            printf(tr("You are about to reset the password for your '%s' account."), login.c_str());
            printf("\n%s\n\n", tr("If you want to abort, press <Ctrl>+<C>."));
            for (;;) {
                std::cout << tr("New password (min. 8 characters):") << " " << std::flush;
                if (!readPassword(password)) {
                    std::cerr << "Error: " << password << std::endl;
                    return 64;
                }
                if (utf8Length(password) < 8) {
                    std::cerr << tr("Password too short, please use a longer one.") << std::endl;
                    continue;
                }
                std::string again;
                std::cout << tr("New password (again):") << " " << std::flush;
                if (!readPassword(again)) {
                    std::cerr << "Error: " << again << std::endl;
                    return 64;
                }
                if (again == password)
                    break;
                std::cerr << tr("Passwords are different - please try again.") << std::endl;
            }
        } else {
            std::cerr << tr("No password submitted (use environment variable QVINITPW)!") << std::endl;
            return 64;
        }
        if (utf8Length(password) > 4096)
            throw std::runtime_error("password: Invalid input");

        if (otp != 0)
            Log::log(Log::INFO, 0, nullptr, 0, "- disabling OTP token");
        if (webauthn != 0)
            Log::log(Log::INFO, 0, nullptr, 0, "- disabling WebAuthn");
        const std::string stored = newStoredPassword(password);
        std::unique_ptr<DB::Statement> st(conn->prepare(
            "UPDATE USERS SET U_PASSWORD=:1, U_OTPTYPE=0, U_2FA=0, U_INITPW=NULL, U_INITPWTS=NULL WHERE U_ID=1"));
        st->bindString(stored.c_str());
        st->execute();
        Log::log(Log::INFO, 0, nullptr, 0, "Password reset");
        return 0;
    } catch (const DB::DBException& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        return 74;
    } catch (const std::exception& e) {
        Log::log(Log::EMERG, 0, nullptr, 0, e.what());
        return 70;
    }
}
