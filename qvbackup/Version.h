#pragma once
// A dotted version number folded into one value (each part weighted by 100),
// so that versions of the same shape compare in their natural order.

#include <cstdint>
#include <string>

class Version {
public:
    // Throws std::invalid_argument / std::out_of_range ("stol") for a part
    // without a leading number or one that does not fit.
    explicit Version(const std::string& text);

    bool operator==(const Version& o) const { return _value == o._value; }
    bool operator!=(const Version& o) const { return _value != o._value; }
    bool operator<(const Version& o) const { return _value < o._value; }
    bool operator>(const Version& o) const { return _value > o._value; }
    bool operator<=(const Version& o) const { return _value <= o._value; }
    bool operator>=(const Version& o) const { return _value >= o._value; }
    operator std::string() const { return _text; }
    int64_t value() const { return _value; }

private:
    std::string _text;
    int64_t _value = 0;
};
