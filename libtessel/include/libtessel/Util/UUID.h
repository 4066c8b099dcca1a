#pragma once
// 128-bit identifiers over libuuid (linked into the library only, so the
// inline parts here call none of its functions). UUID values are plain values without
// locks; UniqueId<T>::getId() may be called from several threads at once and
// creates the id exactly once.

#include <uuid/uuid.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

class UUID {
public:
    // The nil UUID.
    UUID() { memset(_uuid, 0, sizeof(_uuid)); }
    UUID(const UUID& other) { memcpy(_uuid, other._uuid, sizeof(_uuid)); }
    // Throws std::runtime_error "UUID: invalid UUID string".
    explicit UUID(const std::string& text) { parse(text); }
    explicit UUID(const char* text) { parse(text ? std::string(text) : std::string()); }
    virtual ~UUID();

    UUID& operator=(const UUID& other)
    {
        memcpy(_uuid, other._uuid, sizeof(_uuid));
        return *this;
    }
    UUID& operator=(const std::string& text)
    {
        parse(text);
        return *this;
    }

    // A new random value where the system has a random source.
    virtual void regenerate();

    // The 36-character lower-case form.
    std::string str() const;
    operator std::string() const { return str(); }

    bool isNull() const
    {
        static const uuid_t nil = {};
        return memcmp(_uuid, nil, sizeof(_uuid)) == 0;
    }
    const unsigned char* data() const { return _uuid; }

    // libuuid's order is that of the 16 bytes as unsigned numbers.
    friend bool operator==(const UUID& a, const UUID& b) { return memcmp(a._uuid, b._uuid, sizeof(a._uuid)) == 0; }
    friend bool operator!=(const UUID& a, const UUID& b) { return !(a == b); }
    friend bool operator<(const UUID& a, const UUID& b) { return memcmp(a._uuid, b._uuid, sizeof(a._uuid)) < 0; }
    friend bool operator>(const UUID& a, const UUID& b) { return b < a; }
    friend bool operator<=(const UUID& a, const UUID& b) { return !(b < a); }
    friend bool operator>=(const UUID& a, const UUID& b) { return !(a < b); }

protected:
    void parse(const std::string& text);

    uuid_t _uuid;
};

// A UUID that holds a new random (version 4) value from its creation on.
class UUIDv4 : public UUID {
public:
    UUIDv4() { regenerate(); }
    UUIDv4(const UUIDv4&) = default;
    UUIDv4& operator=(const UUIDv4&) = default;
    ~UUIDv4() override;
    void regenerate() override;
};

// Gives an object an identifier that is made on first use.
template <typename T>
class UniqueId {
public:
    UniqueId() = default;
    UniqueId(const UniqueId&) = delete;
    UniqueId& operator=(const UniqueId&) = delete;
    virtual ~UniqueId() { delete _id; }

    T* getId() const
    {
        std::call_once(_once, [this] { _id = new T(); });
        if (!_id)
            throw std::runtime_error("Failed to init Unique ID!");
        return _id;
    }

private:
    mutable T* _id = nullptr;
    mutable std::once_flag _once;
};
