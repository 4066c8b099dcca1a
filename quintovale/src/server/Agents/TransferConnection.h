#pragma once
// The data connection over which an agent streams a file, a database dump or
// a terminal to or from a waiting browser request. Streams are not part of
// this build: an agent that connects is closed at once, so no browser
// request ever waits on it.

class Socket;

class TransferConnection {
public:
    // Takes an accepted connection on a data port or the internal transfer
    // socket.
    static void accept(Socket&& socket);
};
