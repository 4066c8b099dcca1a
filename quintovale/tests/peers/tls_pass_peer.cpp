// A second panel process's certificate expiry passes over the test's own
// database, for the tests of passes that two processes run at once: what
// keeps two passes apart must hold between processes, where nothing of one
// process's memory is shared.
//
// tls_pass_peer DRIVER DATABASE USER PASSWORD OPTIONS DRIVER_DIR PASSES
//
// Opens a pool as the panel does, prints "ready", waits for a line on its
// standard input, then runs PASSES passes the way the panel's timer runs
// them (a pooled connection, no transaction; what a pass leaves for after
// the connection is given back runs then). Exit 0 when every pass ended
// without an exception, else 1 with its text on standard output.

#include "common/Crypt.h"
#include "server/Objects/Tls/TlsCert.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"

#include <exception>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::cout << "usage: tls_pass_peer DRIVER DATABASE USER PASSWORD OPTIONS DRIVER_DIR PASSES" << std::endl;
        return 2;
    }
    int status = 0;
    try {
        DbPool::init("", argv[2], argv[3], argv[4], argv[1], argv[5], argv[6]);
        {
            DB::Connection db = DbPool::getConnection();
            Crypt::init(db);
        }
        std::cout << "ready" << std::endl;
        std::string go;
        std::getline(std::cin, go);
        const int passes = std::stoi(argv[7]);
        for (int i = 0; i < passes; ++i) {
            DB::Connection db = DbPool::getConnection();
            Objects::TlsCert::checkExpiring(db);
        }
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << std::endl;
        status = 1;
    }
    DbPool::cleanup();
    return status;
}
