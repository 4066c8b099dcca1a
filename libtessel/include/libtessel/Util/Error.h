#pragma once
// Mixin for classes that report failure by return value: they keep the text
// of their last failure here for the caller to read.

#include <string>

class Error {
public:
    std::string getError() const { return _error; }

protected:
    std::string _error;
};
