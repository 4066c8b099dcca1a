#pragma once
// Static helpers shared by the panel server, the agent and the small
// programs. Every function is reentrant; the random functions draw from
// OpenSSL's generator, which is safe for concurrent callers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace common {

class Util {
public:
    Util() = delete;

    // Creates the missing directories of target below base and gives each
    // new one exactly perms. It runs as root inside directories that users
    // can write, so the walk goes descriptor by descriptor (openat/mkdirat
    // with O_NOFOLLOW | O_DIRECTORY): a symbolic link found on the way,
    // planted before or swapped in during the walk, is refused, never
    // followed. A target that already exists (any file type) is left alone.
    // std::runtime_error "path contains .." / "Path not within prefix!";
    // file-system failures as std::filesystem::filesystem_error.
    static void mkdirRec(const std::filesystem::path& base, const std::filesystem::path& target,
                         std::filesystem::perms perms);

    // Fills the vector at its current size; std::runtime_error when the
    // generator fails.
    static void fillRandom(std::vector<unsigned char>& bytes);
    static uint32_t getRandom();
    // The certificates of a PEM file as DER, back to back (a CA bundle as
    // the TLS contexts take it); std::runtime_error when the file cannot be
    // read or holds none.
    static std::string pemCertificatesToDer(const std::string& path);

    // Writes the first gzip member of data, decompressed, to fd. Output
    // written before a later error stays written; truncated input simply
    // ends. More than maxOut bytes of output throw std::runtime_error (a
    // small archive can hold an enormous file).
    static void gunzip(const std::string& data, int fd, size_t maxOut = SIZE_MAX);

    // I/O priority of the calling process: best effort with that level for
    // 0 to 7; anything else is passed on raw and refused by the kernel.
    static bool ionice(int level);

    static void SortUnique(std::vector<std::string>& list);

    // -1, 0 or 1 for dotted numbers ("1.2" < "1.10"); std::invalid_argument
    // or std::out_of_range ("stoi") for a piece that is no number.
    static int compareVersion(const std::string& a, const std::string& b);
};

} // namespace common
