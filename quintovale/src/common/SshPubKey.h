#pragma once
// One public key in OpenSSH's one-line text form ("type base64 comment"),
// checked by building it as a key of the cryptographic library. Only keys
// that sshd would accept as written are taken: the blob must be canonical
// Base64, must hold exactly the fields of its type, and the type named in the
// line must be the one inside the blob.
//
// Key objects are plain values; the tables are filled before main runs and
// only read afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct evp_pkey_st;
struct ossl_param_bld_st;
struct bignum_st;

class SshPubKey {
public:
    enum Types : std::uint8_t {
        SK_ECDSA_SHA2_NISTP256 = 0,
        ECDSA_SHA2_NISTP256 = 1,
        ECDSA_SHA2_NISTP384 = 2,
        ECDSA_SHA2_NISTP521 = 3,
        SK_SSH_ED25519 = 4,
        SSH_ED25519 = 5,
        SSH_DSS = 6,
        SSH_RSA = 7,
        INVALID = 255,
    };
    static const std::map<Types, std::string> _types2names;
    static const std::map<std::string, Types> _names2types;

    struct PkeyFree {
        void operator()(evp_pkey_st* key) const;
    };
    using Pkey = std::unique_ptr<evp_pkey_st, PkeyFree>;
    struct BignumFree {
        void operator()(bignum_st* bn) const;
    };
    using Bignum = std::unique_ptr<bignum_st, BignumFree>;

    // A read position over a decoded blob. Every field is a 32-bit
    // big-endian length and that many bytes.
    class WireCursor {
    public:
        struct Field {
            std::uint32_t length;
            const std::uint8_t* begin;
            const std::uint8_t* end;
        };

        explicit WireCursor(const std::vector<std::uint8_t>& data) : _data(data) {}

        // Nothing when the field does not fit; a length whose bytes are
        // missing is still passed over.
        std::optional<Field> readField();
        bool readU32(std::uint32_t& value);
        bool readBytes(std::vector<std::uint8_t>& bytes);
        bool readString(std::string& text);
        // An unsigned big-endian number (one leading zero byte dropped);
        // null when the field does not fit.
        Bignum readMpint();
        bool skipField() { return readField().has_value(); }
        bool atEnd() const { return _offset == _data.size(); }

    private:
        const std::vector<std::uint8_t>& _data;
        std::size_t _offset = 0;
    };

    // Throws std::runtime_error with the reason when the line is no valid key.
    explicit SshPubKey(std::string line);

    Types type() const { return _type; }
    bool hasComment() const { return _comment.has_value(); }
    // std::bad_optional_access when the line had none.
    const std::string& comment() const { return _comment.value(); }
    // SHA-256 of the blob in standard Base64 without padding (43 characters).
    const std::string& fingerprint() const { return _fingerprint; }
    // The canonical line: type name, key text and the comment if any.
    operator std::string() const;

    // Each reads its fields after the type name and returns a new key.
    static Pkey loadRsa(WireCursor& cursor);
    static Pkey loadDsa(WireCursor& cursor);
    static Pkey loadEcdsa(WireCursor& cursor);
    static Pkey loadEd25519(WireCursor& cursor);

private:
    Types _type = INVALID;
    std::string _key;
    std::optional<std::string> _comment;
    std::string _fingerprint;
};

// A public key of the given library key type ("RSA", "DSA", "EC") from the
// collected parameters; throws std::runtime_error on failure.
SshPubKey::Pkey pkeyFromParams(const std::string& keyType, ossl_param_bld_st* builder);
