#pragma once
// Problem documents of a VEVI certificate authority (RFC 7807 as RFC 8555
// uses them) and the one exception type with which the VEVI code reports a
// failure to the commands.

#include "libtessel/Util/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vevi {

class Error {
public:
    // Subproblems are read this many levels deep; deeper ones are left out,
    // so that an authority's nesting cannot exhaust the stack.
    static constexpr int maxSubproblemDepth = 3;

    // A value that is not an object gives the empty error; mistyped members
    // throw the JSON library's type errors.
    explicit Error(const nlohmann::json& document) : Error(document, 0) {}
    Error(const Error&) = default;
    Error(Error&&) = default;
    Error& operator=(const Error&) = default;

    // JSON null when every field is empty.
    operator nlohmann::json() const;

    const std::string& getType() const { return type; }
    const std::string& getDetail() const { return detail; }
    const std::string& getIdentifier() const { return identifier; }
    const std::string& getInstance() const { return instance; }
    std::string getTypeWoUrn() const;
    bool hasSubproblems() const { return !subproblems.empty(); }
    std::list<Error>::const_iterator begin() const { return subproblems.begin(); }
    std::list<Error>::const_iterator end() const { return subproblems.end(); }

private:
    Error(const nlohmann::json& document, int depth);

    std::string type;
    std::string detail;
    // Compact JSON text of the "identifier" member.
    std::string identifier;
    std::string instance;
    std::list<Error> subproblems;
};

class Exception : public std::runtime_error {
public:
    // retryAfter is the raw Retry-After header value; an unreadable one makes
    // the constructor throw the date parser's error instead.
    Exception(const char* message, Error error, bool final, const std::string& retryAfter);
    Exception(const std::string& message, Error error, bool final, const std::string& retryAfter);
    Exception(const char* message, bool final, const std::string& retryAfter);
    Exception(const std::string& message, bool final, const std::string& retryAfter);
    Exception(const Exception& other);
    ~Exception() override;

    bool hasErr() const { return err != nullptr; }
    const Error* getErr() const { return err.get(); }
    bool getFinal() const { return final; }
    const Date& getRetryAfter() const { return retryAfter; }

private:
    std::unique_ptr<Error> err;
    bool final;
    Date retryAfter;
};

// Not empty and ASCII digits only.
bool isPosInt(const std::string& text);
// A Retry-After value: a delay in seconds or an HTTP date; the empty text
// gives the empty date.
Date parseRetryAfter(const std::string& text);

} // namespace Vevi
