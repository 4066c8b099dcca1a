#include "server/Objects/Mail/MailFilters.h"

namespace Objects {

const std::vector<MailFilter>& mailFilters()
{
    static const std::vector<MailFilter> kFilters = {
        {"antivirus", true, "antivirus_enabled", "MS_CFG_USE_AV", "antivirus", "clamav", "ClamAV", "MS_AV", nullptr,
            nullptr,
            {{"clamav", "ClamAV", "Virus scanner", "E-Mail can't be scanned for harmful content.",
                 "shield-bug-outline"},
                {"clamav-milter", "ClamAV Milter", "Connect mail server to virus scanner",
                    "E-Mail can't be scanned for harmful content.", "shield-bug-outline"}},
            true},
        {"spamfilter", true, "spamfilter_enabled", "MS_CFG_USE_SA", "spamfilter", "spamassassin", "SpamAssassin",
            "MS_SA", nullptr, nullptr,
            {{"spamassassin", "SpamAssassin", "Content analysis to detect spam messages",
                 "E-Mail can't be classified as spam.", "email-search-outline"},
                {"qvsam", "SpamAssassin Milter", "Connect mail server to spam scanner",
                    "E-Mail can't be classified as spam.", "email-search-outline"}},
            true},
        // The policy daemon counts what a login sends; nothing of it is
        // reported beside its unit.
        {"limitOutbound", false, "limitOutbound", "MS_OUTBOUND_LIMIT", "limit", nullptr, nullptr, nullptr, nullptr,
            nullptr,
            {{"qvpolicyd", "Policy Service", "Limit number of outbound e-mails",
                "Number of outbound e-mails can't be limited.", "timer-check-outline"}},
            false},
        // DKIM is switched per domain on the domain's page; here only
        // whether the server signs at all.
        {"dkim", true, "dkim_enabled", nullptr, "dkim", "dkim", "OpenDKIM", nullptr, "DKIM", "DKIM not available.",
            {{"dkim", "DKIM", "Add DKIM signature to outbound mails",
                "Outbound e-mails can't be signed with DKIM signature.", "email-seal-outline"}},
            false},
        {"srs", true, "srs_enabled", nullptr, "srs", "srs", "PostSRSd", nullptr, "SRS", "SRS not available.",
            {{"srs", "SRS", "Rewrite some mail headers on forwarding to pass SPF checks",
                "Forwarded e-mails may fail SPF check at recipients' mail server.", "email-arrow-right-outline"}},
            true},
        {"greylisting", true, "greylisting_enabled", "MS_CFG_USE_GL", "greylist", "postgrey", "Postgrey", "MS_GL",
            nullptr, nullptr,
            {{"postgrey", "Postgrey", "Reduce spam using Greylisting method", "Decreased spam detection results.",
                "shield-outline"}},
            true},
        // Postfix's own DANE client: a yes in the report, no daemon.
        {"dane", true, "dane_enabled", nullptr, "dane", "dane", nullptr, nullptr, "DANE", "DANE not available.", {},
            false},
    };
    return kFilters;
}

} // namespace Objects
