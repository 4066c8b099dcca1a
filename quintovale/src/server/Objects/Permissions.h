#pragma once
// The vocabulary of rights: a right is a pair (module, permission) of plain
// numbers, global or bound to one object of a type. (0, 0) is the main-user
// right: its holder has every right of its customer.

#include <cstdint>

class Permissions {
public:
    using ModulePermission = uint32_t;
    using Permission = uint32_t;
    // 1 hosting contract, 2 managed server.
    using ObjectType = uint32_t;

    Permissions() = delete;
};
