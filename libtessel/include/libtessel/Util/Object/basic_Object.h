#pragma once
// Root of every data object, and the outcomes that data objects and their
// handlers share. The HTTP layer answers each exception with its own status
// (input 400, not found 404, exists 409, not available 503), so a handler
// throws them without building an answer itself.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// The tag of an object's constructor that only declares its field rules
// and reads nothing: for documents that describe the input, such as the
// API document.
struct DescribeRules {};

class basic_Object {
public:
    virtual ~basic_Object() = default;

    // The object's JSON view (its fields by their rules, plus whatever keys
    // the class adds).
    virtual operator nlohmann::json() const = 0;

    // Rejected input. errors holds the message of every field that failed
    // (nested for groups and sub-objects), or null for a message that
    // belongs to no single field.
    class InputException : public std::runtime_error {
    public:
        explicit InputException(nlohmann::json errors);
        explicit InputException(const char* text);
        explicit InputException(const std::string& text);
        ~InputException() override = default;

        const char* what() const noexcept override { return message.c_str(); }

        nlohmann::json errors;
        std::string message;
    };

    // The object does not exist, or the caller may not see it; the text does
    // not tell which.
    class NotFoundException : public std::runtime_error {
    public:
        NotFoundException(const std::string& language, const std::string& what, const std::string& key);
        NotFoundException(const std::string& language, const std::string& what, uint64_t id);
        // A text of its own, as it stands.
        explicit NotFoundException(const std::string& message);
        ~NotFoundException() override = default;
    };

    class ObjectExistsException : public std::runtime_error {
    public:
        explicit ObjectExistsException(const std::string& message) : std::runtime_error(message) {}
        ~ObjectExistsException() override = default;
    };

    // A resource the object needs is away for now (a managed server without
    // its agent, for instance); asking again later may succeed.
    class NotAvailableException : public std::runtime_error {
    public:
        explicit NotAvailableException(const std::string& message) : std::runtime_error(message) {}
        ~NotAvailableException() override = default;
    };
};
