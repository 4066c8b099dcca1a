#include "server/StandIns.h"

#include "server/MessageBus.h"
#include "server/Objects/Server.h"

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <stdexcept>

namespace StandIns {

std::string decryptSecret(const char*)
{
    throw std::runtime_error("stored secrets can't be decrypted: no encryption key in this build");
}

void addRoutes(HttpRouter&, QvcpRouter&, QvServerJobQueue&, EventLoop&) {}

void agentGone(QvcpConnection& connection, bool local)
{
    std::string hostId = "localhost";
    if (!local) {
        try {
            hostId = Objects::Server::get(&connection)->getHostId();
        } catch (const basic_Object::NotFoundException&) {
            return; // never registered: nobody was told it came
        }
    }
    msgBus.send(MessageBusTypes::ServerConnectionChanged, UUID(),
        nlohmann::json{{"event", "disconnected"}, {"hostId", hostId}});
    Objects::Server::disconnect(&connection);
}

void transferConnection(Socket&& socket)
{
    Socket s(std::move(socket));
    s.close();
}

} // namespace StandIns

#include "server/DbSchema.h"

#include "libtessel/Util/Log.h"

namespace StandIns {

void upgradeDb(DB::Driver& driver, DB::Connection& connection)
{
    if (!DbSchema::tables(driver, connection).empty())
        return;
    Log::log(Log::INFO, 0, nullptr, 0, "Empty database - creating the panel's tables");
    DbSchema::create(driver, connection);
}

} // namespace StandIns

#include "libtessel/Util/Base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

namespace StandIns {

std::string storedPassword(const std::string& password)
{
    unsigned char salt[8];
    uint32_t r;
    if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
        throw std::runtime_error("no random bytes for the password salt");
    const unsigned iterations = 300000 + r % 50000;
    unsigned char key[16];
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, sizeof salt,
            static_cast<int>(iterations), sizeof key, key) != 1)
        throw std::runtime_error("password hashing failed");
    char hex[16];
    snprintf(hex, sizeof hex, "%x", iterations);
    return std::string("{PBKDF2}") + hex + "$" + Base64::encode(salt, sizeof salt) + "$" +
           Base64::encode(key, sizeof key);
}

} // namespace StandIns
