#pragma once
// The DNS record types the panel manages, by their type numbers: the panel's
// record objects, the change journal and the agent's zone updates share
// them. DNSKEY and NSEC3PARAM are only ever written by the signer, never
// stored as a zone's own records.

#include <cstdint>

enum rrTypes : uint16_t {
    RR_ALL = 0,
    RR_A = 1,
    RR_NS = 2,
    RR_CNAME = 5,
    RR_PTR = 12,
    RR_MX = 15,
    RR_TXT = 16,
    RR_AAAA = 28,
    RR_SRV = 33,
    RR_SSHFP = 44,
    RR_DNSKEY = 48,
    RR_NSEC3PARAM = 51,
    RR_TLSA = 52,
    RR_CAA = 257,
};
