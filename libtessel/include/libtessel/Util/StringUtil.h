#pragma once
// Byte-string toolbox shared by every program. Stateless: every function may
// run on any thread at once. Character classes follow the C library under the
// process locale, tested byte by byte; nothing here decodes UTF-8.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <utility>

class StringUtil {
public:
    StringUtil() = delete;

    // Returned by reference wherever a getter has no text to give.
    static const std::string emptyString;

    static void toLower(std::string& text);
    static bool caseIcompare(const std::string& a, const std::string& b);
    static bool startsWith(const std::string& text, const std::string& prefix);
    static bool endsWith(const std::string& text, const std::string& suffix);

    static std::string& triml(std::string& text, const std::string& set);
    static std::string& trimr(std::string& text, const std::string& set);
    static std::string& trim(std::string& text, const std::string& set);
    static std::string ctriml(std::string text, const std::string& set) { return std::move(triml(text, set)); }
    static std::string ctrimr(std::string text, const std::string& set) { return std::move(trimr(text, set)); }
    static std::string ctrim(std::string text, const std::string& set) { return std::move(trim(text, set)); }

    // A replacement that contains the search text is not scanned again, so
    // this always ends.
    static void replaceAll(const std::string& search, const std::string& replacement, std::string& text);

    // Groups counted on the original text; a width of 0 leaves it unchanged.
    static std::string& separate(std::string& text, std::size_t width, const std::string& separator);
    static std::string cseparate(std::string text, std::size_t width, const std::string& separator)
    {
        return std::move(separate(text, width, separator));
    }

    // Container is std::list or std::vector of std::string. With trim, white
    // space after a delimiter counts as leading space of the next piece even
    // when the delimiters themselves are white space.
    template <typename Container>
    static Container split(const std::string& text, const std::string& delimiters, bool trim, bool keepEmpty)
    {
        Container out;
        std::size_t start = 0;
        const std::size_t len = text.size();
        for (;;) {
            if (trim)
                while (start < len && std::isspace(static_cast<unsigned char>(text[start])))
                    ++start;
            std::size_t delim = text.find_first_of(delimiters, start);
            std::size_t end = delim == std::string::npos ? len : delim;
            if (trim)
                while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
                    --end;
            if (end > start || keepEmpty)
                out.push_back(text.substr(start, end - start));
            if (delim == std::string::npos)
                break;
            start = delim + 1;
        }
        return out;
    }

    // The texts of [first, last) with the separator between neighbours
    // only; an empty range gives an empty text.
    template <typename Iterator>
    static std::string join(Iterator first, Iterator last, const std::string& separator)
    {
        std::string out;
        for (Iterator it = first; it != last; ++it) {
            if (it != first)
                out += separator;
            out += *it;
        }
        return out;
    }

    // Quotes group words and are dropped; a backslash protects the next byte
    // but stays in the word (callers unescape where they need it).
    static std::list<std::string> splitQuoted(const std::string& text);
    static void sortUnique(std::list<std::string>& list);

    static std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

    static std::string escapeHtml(const std::string& text);
    // For JSON embedded in an HTML page: only the bytes that could end a
    // script element or an attribute are touched.
    static std::string escapeJson(const std::string& text);
    static std::string quoteEscape(const std::string& text);
    static std::string urlEncode(const std::string& text, const std::string& keep = std::string());
    static std::string urlDecode(const std::string& text);

    static std::string toHex(const void* data, std::size_t length, bool upperCase = false);
    // The value of one hexadecimal digit of either case; -1 for any other byte.
    static int hexValue(unsigned char c);
    static std::string hexEscape(std::uint64_t value, const std::string& prefix, unsigned width);
    // Width from the type: two digits per byte; a char counts as its
    // unsigned byte value.
    template <typename T>
    static std::string hexEscape(T value, const std::string& prefix)
    {
        static_assert(std::is_same_v<T, char> || (std::is_unsigned_v<T> && !std::is_same_v<T, bool>),
            "hexEscape takes char or an unsigned integer type");
        if constexpr (std::is_same_v<T, char>)
            return hexEscape(static_cast<std::uint64_t>(static_cast<unsigned char>(value)), prefix, 2);
        else
            return hexEscape(static_cast<std::uint64_t>(value), prefix, static_cast<unsigned>(2 * sizeof(T)));
    }
    static std::string hexString(std::uint32_t value, bool withPrefix, bool padded);
    static std::string hexEscapeNonPrintable(const std::string& text);

    // Splits at the last ':' and strips one pair of brackets from the
    // address; validates nothing.
    static std::pair<std::string, std::string> addrParseIpPort(const std::string& text);

    // Uniform draw from the OS CSPRNG: the results are keys, salts and
    // tokens. Throws std::invalid_argument for a negative length or an empty
    // alphabet, and std::system_error when the OS gives no random bytes.
    static std::string createRandomString(int length, const char* alphabet);

    // Skip32 identifier tokens: six URL-safe Base64 characters. The key must
    // not be empty (std::invalid_argument). decrypt32 gives 0 for any text
    // that is no token.
    static std::string encrypt32(std::uint32_t id, const std::string& key);
    static std::uint32_t decrypt32(const std::string& token, const std::string& key);
};
