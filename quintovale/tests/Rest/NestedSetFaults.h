#pragma once

// A nested set as stored (the customers' tree, a reseller contracts' tree):
// what is wrong with it, empty when it holds.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace resttest {

struct NestedRow {
    uint64_t id, parent, left, right;
    std::optional<uint64_t> level; // where the tree stores one
};

// Its numbers 1..2n each once, and each row's smallest enclosing interval
// its parent's (with the level one below the parent's where stored).
inline std::string nestedSetFaults(const std::vector<NestedRow>& rows)
{
    std::vector<uint64_t> numbers;
    for (const NestedRow& r : rows) {
        numbers.push_back(r.left);
        numbers.push_back(r.right);
    }
    std::sort(numbers.begin(), numbers.end());
    std::string faults;
    for (size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != i + 1) {
            faults += "numbers are not 1.." + std::to_string(numbers.size()) + " each once; ";
            break;
        }
    for (const NestedRow& r : rows) {
        const NestedRow* parent = nullptr;
        for (const NestedRow& p : rows)
            if (p.left < r.left && r.right < p.right && (!parent || p.left > parent->left))
                parent = &p;
        if (!parent)
            continue;
        const bool levelWrong = r.level && parent->level && *r.level != *parent->level + 1;
        if (parent->id != r.parent || levelWrong)
            faults += std::to_string(r.id) + " lies in " + std::to_string(parent->id) + "; ";
    }
    return faults;
}

} // namespace resttest
