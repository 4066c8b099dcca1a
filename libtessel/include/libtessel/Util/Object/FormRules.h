#pragma once
// The field rule of a data object: one record per field tells the framework
// the JSON key, the value type, the database column, what input is
// acceptable and where the value lives in the object.

#include "libtessel/Util/Object/basic_Object.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

class Date;

// Value types. 0, 2, 8 and 9 are not assigned: a rule with such a code is
// passed over by every operation.
enum : uint8_t {
    TYPE_OBJECT = 1,
    TYPE_STRING = 3,
    TYPE_BOOL = 4,
    TYPE_INT = 5,
    TYPE_UINT = 6,
    TYPE_DOUBLE = 7,
    TYPE_DATE = 10,
    TYPE_GROUP = 11,
};

// Rule flags.
enum : uint8_t {
    FLAG_REQUIRED = 1,
    FLAG_ARRAY = 2,
    FLAG_NULLABLE = 4,
    FLAG_CREATE_ONLY = 8,
    FLAG_HIDDEN = 16,
};

// How fromJson reads its input; handed on unchanged to every nested level.
using JsonFlags = uint8_t;
enum : uint8_t {
    JSON_IGNORE_UNKNOWN = 1,
    JSON_PARTIAL = 2,
    JSON_MARK_ALL = 4,
    JSON_UPDATE = 8,
};

// The factory that builds a sub-object from its JSON (and throws
// basic_Object::InputException when the JSON is not acceptable).
using ObjectFactory = std::shared_ptr<basic_Object> (*)(const nlohmann::json& input, const std::string& language);

// A pointer to a setter of the data-object class, with its class and value
// type erased. The framework calls it only with the value type the setter
// was declared with; a mismatch is a programming error.
class FormSetter {
public:
    enum Kind : uint8_t {
        NONE,
        STRING,
        STRINGS,
        BOOL,
        INT,
        UINT,
        UINTS,
        DOUBLE,
        DATE,
        OBJECT,
        OBJECTS,
    };

    FormSetter() = default;

    template <class T, class V>
    FormSetter(bool (T::*fn)(V))
    {
        static_assert(std::is_base_of_v<basic_Object, T>);
        static_assert(sizeof(fn) <= sizeof(_fn));
        using Plain = std::remove_cv_t<std::remove_reference_t<V>>;
        _kind = kindOf<Plain>();
        static_assert(kindOf<Plain>() != NONE, "setter of an unsupported value type");
        std::memcpy(_fn, &fn, sizeof(fn));
        _call = [](basic_Object& object, const unsigned char* storage, void* value) -> bool {
            bool (T::*f)(V);
            std::memcpy(&f, storage, sizeof(f));
            return (static_cast<T&>(object).*f)(*static_cast<Plain*>(value));
        };
    }

    Kind kind() const { return _kind; }
    explicit operator bool() const { return _call != nullptr; }

    template <class Plain>
    bool call(basic_Object& object, Plain& value) const
    {
        if (!_call || _kind != kindOf<Plain>())
            throw std::logic_error("setter called with a value of another type");
        return _call(object, _fn, &value);
    }

    template <class Plain>
    static constexpr Kind kindOf()
    {
        if constexpr (std::is_same_v<Plain, std::string>)
            return STRING;
        else if constexpr (std::is_same_v<Plain, std::vector<std::string>>)
            return STRINGS;
        else if constexpr (std::is_same_v<Plain, bool>)
            return BOOL;
        else if constexpr (std::is_same_v<Plain, int64_t>)
            return INT;
        else if constexpr (std::is_same_v<Plain, uint64_t>)
            return UINT;
        else if constexpr (std::is_same_v<Plain, std::vector<unsigned long>>)
            return UINTS;
        else if constexpr (std::is_same_v<Plain, double>)
            return DOUBLE;
        else if constexpr (std::is_same_v<Plain, Date>)
            return DATE;
        else if constexpr (std::is_same_v<Plain, std::shared_ptr<basic_Object>>)
            return OBJECT;
        else if constexpr (std::is_same_v<Plain, std::list<std::shared_ptr<basic_Object>>>)
            return OBJECTS;
        else
            return NONE;
    }

private:
    using Call = bool (*)(basic_Object&, const unsigned char*, void*);

    alignas(void*) unsigned char _fn[2 * sizeof(void*)] = {};
    Call _call = nullptr;
    Kind _kind = NONE;
};

// What set() checks a value against; which member counts depends on the
// rule's type.
union FormCheck {
    const char* pattern; // TYPE_STRING: a regular expression, or null
    struct {
        int64_t min, max;
    } i;                 // TYPE_INT
    struct {
        uint64_t min, max;
    } u;                 // TYPE_UINT
    struct {
        double min, max;
    } d;                 // TYPE_DOUBLE
    struct {
        const Date* earliest;
        const Date* latest;
    } date;              // TYPE_DATE; either may be null
    ObjectFactory factory; // TYPE_OBJECT

    FormCheck() : i{0, 0} {}
    static FormCheck none() { return FormCheck(); }
    static FormCheck regex(const char* p)
    {
        FormCheck c;
        c.pattern = p;
        return c;
    }
    static FormCheck range(int64_t lo, int64_t hi)
    {
        FormCheck c;
        c.i = {lo, hi};
        return c;
    }
    static FormCheck urange(uint64_t lo, uint64_t hi)
    {
        FormCheck c;
        c.u = {lo, hi};
        return c;
    }
    static FormCheck drange(double lo, double hi)
    {
        FormCheck c;
        c.d = {lo, hi};
        return c;
    }
    static FormCheck dates(const Date* earliest, const Date* latest)
    {
        FormCheck c;
        c.date = {earliest, latest};
        return c;
    }
    static FormCheck make(ObjectFactory f)
    {
        FormCheck c;
        c.factory = f;
        return c;
    }
};
static_assert(sizeof(FormCheck) == 16);

struct FormRules {
    const char* name;        // JSON key; never null
    uint8_t type;            // TYPE_*
    const char* column;      // complete column name, or null when not stored
    uint8_t flags;           // FLAG_*
    const char* error;       // message (and translation key) for a bad value
    void* member;            // where the value lives
    FormSetter setter;       // checks through set() and assigns
    FormCheck check;
    std::vector<FormRules> subRules; // fields of a TYPE_GROUP
};
