#pragma once
// Custom menu sections and their links as the navigation reads them. Least
// form until the custom-link objects land here: the panel database of this
// build has no table for them, so no section exists.

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;
class WebSession;

namespace Objects {

struct CustomLinkEntry {
    std::string title;
    std::string uri;
    std::string url;
    std::string icon;
    uint32_t module = 0;
    uint32_t permission = 0;
    // The URL to open for this session (signed when the link has a
    // password).
    std::string getLink(const WebSession&) const { return url; }
};

struct CustomSectionEntry {
    std::string title;
    std::string uri;
    std::vector<CustomLinkEntry> links;
};

class CustomSection {
public:
    // With their links; those of the customer's owner too unless ownOnly.
    static std::vector<CustomSectionEntry> getList(DB::Connection&, const UserInfo&, bool /*withLinks*/,
        bool /*ownOnly*/)
    {
        return {};
    }
};

} // namespace Objects
