#pragma once
// The disk quota of one user or group on the file system holding a
// directory, through the kernel's quota interface in its generic and its
// XFS form. Failures throw std::runtime_error. No shared state.

#include <cstdint>
#include <string>

class Quota {
public:
    enum Type { User = 0, Group = 1 };

    Quota(Type type, std::string name, std::string path)
        : type(type), name(std::move(name)), path(std::move(path))
    {
    }

    // Fills the six numbers from the kernel.
    void get();
    // Writes kbHard as the hard block limit. The generic form writes both
    // block limits, so the soft one becomes 0; the XFS form only the hard.
    void set();

    uint64_t getKbHard() const { return kbHard; }
    uint64_t getKbSoft() const { return kbSoft; }
    uint64_t getKbUsed() const { return kbUsed; }
    uint64_t getInoHard() const { return inoHard; }
    uint64_t getInoSoft() const { return inoSoft; }
    uint64_t getInoUsed() const { return inoUsed; }
    void setKbHard(uint64_t kb) { kbHard = kb; }

    // The device that holds the quota of path, from the mount table (the
    // last matching entry wins); sets whether the XFS form applies.
    std::string getDevice();

private:
    unsigned int id() const;

    uint64_t kbHard = 0;
    uint64_t kbSoft = 0;
    uint64_t kbUsed = 0;
    uint64_t inoHard = 0;
    uint64_t inoSoft = 0;
    uint64_t inoUsed = 0;
    Type type;
    std::string name;
    std::string path;
    bool xfs = false;
};

// The usage totals of a mailbox from its Maildir++ "maildirsize" file.
class Maildirsize {
public:
    // False when the file cannot be opened or has no first line (outputs
    // unchanged). A line whose numbers do not parse throws the conversion's
    // std::invalid_argument or std::out_of_range.
    static bool get(const std::string& file, int64_t& bytes, int64_t& count);
};
