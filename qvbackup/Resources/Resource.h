#pragma once
// The data side of a backup or restore job: the directory the channel works
// in, the elements it archives or restores there, and the work before a
// backup or after a restore (database dumps and imports).

#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace Resources {

class Resource {
public:
    enum directions : unsigned char { BACKUP = 0, RESTORE = 1 };

    Resource(unsigned long id, std::string name, directions direction)
        : id(id), name(std::move(name)), direction(direction)
    {
    }
    virtual ~Resource() = default;

    virtual const std::string& prepare() = 0;
    virtual void startProcess(std::function<void(bool, const std::list<std::string>&)> callback) = 0;
    virtual void cleanup() = 0;
    virtual const std::list<std::string>& getRestoreElements() = 0;
    // How many leading components of the archive's members a restore drops,
    // so that the contents of the one restored path land in the target
    // directory itself; 0 writes the members as they are named.
    virtual unsigned restoreStrip() const { return 0; }
    const std::string& getError() const { return error; }

protected:
    uint64_t id;
    std::string name;
    directions direction;
    std::function<void(bool, const std::list<std::string>&)> callback;
    std::string error;
};

} // namespace Resources
