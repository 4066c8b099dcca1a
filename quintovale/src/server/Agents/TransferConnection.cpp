#include "server/Agents/TransferConnection.h"

#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Log.h"

void TransferConnection::accept(Socket&& socket)
{
    Socket s(std::move(socket));
    Log::log(Log::DEBUG, 0, nullptr, 0, "Transfer connection closed: file and terminal transfers are not part of this build");
    s.close();
}
