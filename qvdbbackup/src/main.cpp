#include "Args.h"
#include "QVDBBackup.h"
#include "Text.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv)
{
    qvdbbackup::initText();
    switch (Args::parse(argc, argv)) {
    case Args::Run:
        break;
    case Args::Help:
        std::printf("qvdbbackup version %s\n\n", "3.3.0");
        Args::printHelp();
        std::printf("\n");
        return 0;
    case Args::Version:
        std::printf("qvdbbackup version %s\n", "3.3.0");
        return 0;
    default:
        return 64;
    }

    std::unique_ptr<QVDBBackup> backup;
    try {
        backup = std::make_unique<QVDBBackup>();
        backup->prepare();
        backup->runBackup();
        int result = backup->compress();
        backup.reset();
        return result;
    } catch (const std::exception& e) {
        const bool tty = ::isatty(1);
        std::printf("%s%s%s\n", tty ? "\033[31m" : "", e.what(), tty ? "\033[0m" : "");
        std::fflush(stdout);
        backup.reset();
        return 1;
    }
}
