/*
 * Gathers facts about a Linux host, such as processors, file systems, host names, interfaces,
 * load, memory and uptime, from /proc, the mount table and system calls. Results that need memory
 * are handed to the caller, who releases them with the matching free function; load and uptime
 * come back by value. Failures are noted in the os_handle passed in, which keeps just the latest
 * message, and a null handle merely loses that note. The list builders append through a pointer to
 * the last link, so entries keep the order of their source. The two processor parsers take an open
 * stream, and thin wrappers open the /proc file for them.
 */
#include "common/Lua/os_facts.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <new>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/sockios.h>
#include <mntent.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// Tied to the truncation mark: writing 6 bytes at offset 250 ends exactly at 256, so a smaller
// size would put that write past the buffer.
constexpr size_t kErrorSize = 256;

// Lets the compiler check the arguments against the format: the format is parameter 3 and its
// values start at 4.
void fail(os_handle* h, int err, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Records an error number and text in the handle. The buffer is allocated on first use and then
// reused, so a newer error overwrites the older. If it can't be allocated, the number alone is
// kept.
void fail(os_handle* h, int err, const char* format, ...)
{
    if (!h)
        return;
    h->errnum = err;
    if (!h->error) {
        h->error = static_cast<char*>(malloc(kErrorSize));
        if (!h->error)
            return;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(h->error, kErrorSize, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so 256 or more means the text was cut; its tail is
    // then replaced by "[...]" and the terminator.
    if (n >= static_cast<int>(kErrorSize))
        memcpy(h->error + 250, "[...]", 6);
}

bool startsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Counts the leading one bits of a netmask in network byte order: ff ff f0 gives 8 + 8 + 4 = 20.
unsigned prefixLength(const unsigned char* bytes, size_t length)
{
    unsigned bits = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = bytes[i];
        while (b & 0x80) {
            ++bits;
            b = static_cast<unsigned char>(b << 1);
        }
        // A byte that isn't all ones ends the prefix; later bits must not be counted.
        if (bytes[i] != 0xff)
            break;
    }
    return bits;
}

// Describes an IPv6 address as a set of bits; 0 means that none of the tested classes applies, as
// with an ordinary global address.
uint32_t ipv6Class(const in6_addr& a)
{
    const unsigned char* b = a.s6_addr;
    static const unsigned char zero[16] = {};
    uint32_t flags = 0;
    if (IN6_IS_ADDR_LOOPBACK(&a))
        flags |= 1;
    // Multicast, ff00::/8.
    if (b[0] == 0xff)
        flags |= 2;
    // Link-local, fe80::/10. The mask keeps the top two bits of the second byte, so fe80 through
    // febf match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        flags |= 4;
    // Site-local, fec0::/10, which differs from link-local in just one of the two masked bits.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
        flags |= 8;
    if (IN6_IS_ADDR_V4MAPPED(&a))
        flags |= 16;
    // IPv4-compatible: twelve zero bytes and then the IPv4 address. The addresses :: and ::1 have
    // the same zeros and are excluded by name; mapped addresses fail the comparison because their
    // bytes 10 and 11 are ff.
    if (memcmp(b, zero, 12) == 0 && !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LOOPBACK(&a))
        flags |= 32;
    return flags;
}

// The ARM implementer and part codes of /proc/cpuinfo.
struct ArmPart {
    // Unique only within one vendor's table: 0xd01 is a Cortex-A32 for ARM but a Kunpeng-920 for
    // HiSilicon.
    int code;
    const char* model;
};
struct ArmImplementer {
    int code;
    const char* vendor;
    const ArmPart* parts; // ends with a null model
};

// The part tables end at the null model, not at code 0, because 0 is a real code in some of them,
// such as "Denver" and "Swift".
const ArmPart kArmParts[] = {{0x810, "ARM810"}, {0x920, "ARM920"}, {0x922, "ARM922"}, {0x926, "ARM926"},
    {0x940, "ARM940"}, {0x946, "ARM946"}, {0x966, "ARM966"}, {0xa20, "ARM1020"}, {0xa22, "ARM1022"},
    {0xa26, "ARM1026"}, {0xb02, "ARM11 MPCore"}, {0xb36, "ARM1136"}, {0xb56, "ARM1156"}, {0xb76, "ARM1176"},
    {0xc05, "Cortex-A5"}, {0xc07, "Cortex-A7"}, {0xc08, "Cortex-A8"}, {0xc09, "Cortex-A9"}, {0xc0d, "Cortex-A17"},
    {0xc0f, "Cortex-A15"}, {0xc0e, "Cortex-A17"}, {0xc14, "Cortex-R4"}, {0xc15, "Cortex-R5"}, {0xc17, "Cortex-R7"},
    {0xc18, "Cortex-R8"}, {0xc20, "Cortex-M0"}, {0xc21, "Cortex-M1"}, {0xc23, "Cortex-M3"}, {0xc24, "Cortex-M4"},
    {0xc27, "Cortex-M7"}, {0xc60, "Cortex-M0+"}, {0xd01, "Cortex-A32"}, {0xd02, "Cortex-A34"},
    {0xd03, "Cortex-A53"}, {0xd04, "Cortex-A35"}, {0xd05, "Cortex-A55"}, {0xd06, "Cortex-A65"},
    {0xd07, "Cortex-A57"}, {0xd08, "Cortex-A72"}, {0xd09, "Cortex-A73"}, {0xd0a, "Cortex-A75"},
    {0xd0b, "Cortex-A76"}, {0xd0c, "Neoverse-N1"}, {0xd0d, "Cortex-A77"}, {0xd0e, "Cortex-A76AE"},
    {0xd13, "Cortex-R52"}, {0xd15, "Cortex-R82"}, {0xd20, "Cortex-M23"}, {0xd21, "Cortex-M33"},
    {0xd40, "Neoverse-V1"}, {0xd41, "Cortex-A78"}, {0xd42, "Cortex-A78AE"}, {0xd43, "Cortex-A65AE"},
    {0xd44, "Cortex-X1"}, {0xd46, "Cortex-A510"}, {0xd47, "Cortex-A710"}, {0xd48, "Cortex-X2"},
    {0xd49, "Neoverse-N2"}, {0xd4a, "Neoverse-E1"}, {0xd4b, "Cortex-A78C"}, {0xd4c, "Cortex-X1C"},
    {0xd4d, "Cortex-A715"}, {0xd4e, "Cortex-X3"}, {0xd4f, "Neoverse-V2"}, {0, nullptr}};
const ArmPart kBroadcomParts[] = {{0xf, "Brahma-B15"}, {0x100, "Brahma-B53"}, {0x516, "ThunderX2"}, {0, nullptr}};
const ArmPart kCaviumParts[] = {{0xa0, "ThunderX"}, {0xa1, "ThunderX-88XX"}, {0xa2, "ThunderX-81XX"},
    {0xa3, "ThunderX-83XX"}, {0xaf, "ThunderX2-99xx"}, {0xb0, "OcteonTX2"}, {0xb1, "OcteonTX2-98XX"},
    {0xb2, "OcteonTX2-96XX"}, {0xb3, "OcteonTX2-95XX"}, {0xb4, "OcteonTX2-95XXN"}, {0xb5, "OcteonTX2-95XXMM"},
    {0xb6, "OcteonTX2-95XXO"}, {0xb8, "ThunderX3-T110"}, {0, nullptr}};
const ArmPart kDecParts[] = {{0xa10, "SA110"}, {0xa11, "SA1100"}, {0, nullptr}};
const ArmPart kFujitsuParts[] = {{0x1, "A64FX"}, {0, nullptr}};
const ArmPart kHisiliconParts[] = {{0xd01, "Kunpeng-920"}, {0xd40, "Cortex-A76"}, {0, nullptr}};
// For vendors that are known by name but have no parts listed. The search ends at once, and the
// model stays as it was.
const ArmPart kNoParts[] = {{0, nullptr}};
const ArmPart kNvidiaParts[] = {{0x0, "Denver"}, {0x3, "Denver 2"}, {0x4, "Carmel"}, {0, nullptr}};
const ArmPart kApmParts[] = {{0x0, "X-Gene"}, {0, nullptr}};
const ArmPart kQualcommParts[] = {{0xf, "Scorpion"}, {0x2d, "Scorpion"}, {0x4d, "Krait"}, {0x6f, "Krait"},
    {0x201, "Kryo"}, {0x205, "Kryo"}, {0x211, "Kryo"}, {0x800, "Falkor-V1/Kryo"}, {0x801, "Kryo-V2"},
    {0x802, "Kryo-3XX-Gold"}, {0x803, "Kryo-3XX-Silver"}, {0x804, "Kryo-4XX-Gold"}, {0x805, "Kryo-4XX-Silver"},
    {0xc00, "Falkor"}, {0xc01, "Saphira"}, {0, nullptr}};
const ArmPart kSamsungParts[] = {
    {0x1, "exynos-m1"}, {0x2, "exynos-m3"}, {0x3, "exynos-m4"}, {0x4, "exynos-m5"}, {0, nullptr}};
const ArmPart kMarvellParts[] = {
    {0x131, "Feroceon-88FR131"}, {0x581, "PJ4/PJ4b"}, {0x584, "PJ4B-MP"}, {0, nullptr}};
const ArmPart kAppleParts[] = {{0x0, "Swift"}, {0x1, "Cyclone"}, {0x2, "Typhoon"}, {0x3, "Typhoon/Capri"},
    {0x4, "Twister"}, {0x5, "Twister/Elba/Malta"}, {0x6, "Hurricane"}, {0x7, "Hurricane/Myst"}, {0x8, "Monsoon"},
    {0x9, "Mistral"}, {0xb, "Vortex"}, {0xc, "Tempest"}, {0xf, "Tempest-M9"}, {0x10, "Vortex/Aruba"},
    {0x11, "Tempest/Aruba"}, {0x12, "Lightning"}, {0x13, "Thunder"}, {0x20, "Icestorm-A14"},
    {0x21, "Firestorm-A14"}, {0x22, "Icestorm-M1"}, {0x23, "Firestorm-M1"}, {0x24, "Icestorm-M1-Pro"},
    {0x25, "Firestorm-M1-Pro"}, {0x26, "Thunder-M10"}, {0x28, "Icestorm-M1-Max"}, {0x29, "Firestorm-M1-Max"},
    {0x30, "Blizzard-A15"}, {0x31, "Avalanche-A15"}, {0x32, "Blizzard-M2"}, {0x33, "Avalanche-M2"},
    {0x34, "Blizzard-M2-Pro"}, {0x35, "Avalanche-M2-Pro"}, {0x36, "Sawtooth-A16"}, {0x37, "Everest-A16"},
    {0x38, "Blizzard-M2-Max"}, {0x39, "Avalanche-M2-Max"}, {0, nullptr}};
const ArmPart kFaradayParts[] = {{0x526, "FA526"}, {0x626, "FA626"}, {0, nullptr}};
const ArmPart kIntelParts[] = {{0x200, "i80200"}, {0x210, "PXA250A"}, {0x212, "PXA210A"}, {0x242, "i80321-400"},
    {0x243, "i80321-600"}, {0x290, "PXA250B/PXA26x"}, {0x292, "PXA210B"}, {0x2c2, "i80321-400-B0"},
    {0x2c3, "i80321-600-B0"}, {0x2d0, "PXA250C/PXA255/PXA26x"}, {0x2d2, "PXA210C"}, {0x411, "PXA27x"},
    {0x41c, "IPX425-533"}, {0x41d, "IPX425-400"}, {0x41f, "IPX425-266"}, {0x682, "PXA32x"},
    {0x683, "PXA930/PXA935"}, {0x688, "PXA30x"}, {0x689, "PXA31x"}, {0xb11, "SA1110"}, {0xc12, "IPX1200"},
    {0, nullptr}};
const ArmPart kPhytiumParts[] = {
    {0x660, "FTC660"}, {0x661, "FTC661"}, {0x662, "FTC662"}, {0x663, "FTC663"}, {0, nullptr}};
const ArmPart kAmpereParts[] = {{0xac3, "Ampere-1"}, {0xac4, "Ampere-1a"}, {0, nullptr}};

// Walked with a range-based loop, so unlike the part tables it needs no end marker.
const ArmImplementer kArmImplementers[] = {{0x41, "ARM", kArmParts}, {0x42, "Broadcom", kBroadcomParts},
    {0x43, "Cavium", kCaviumParts}, {0x44, "DEC", kDecParts}, {0x46, "FUJITSU", kFujitsuParts},
    {0x48, "HiSilicon", kHisiliconParts}, {0x49, "Infineon", kNoParts}, {0x4d, "Motorola/Freescale", kNoParts},
    {0x4e, "NVIDIA", kNvidiaParts}, {0x50, "APM", kApmParts}, {0x51, "Qualcomm", kQualcommParts},
    {0x53, "Samsung", kSamsungParts}, {0x56, "Marvell", kMarvellParts}, {0x61, "Apple", kAppleParts},
    {0x66, "Faraday", kFaradayParts}, {0x69, "Intel", kIntelParts}, {0x70, "Phytium", kPhytiumParts},
    {0xc0, "Ampere", kAmpereParts}};

// Working record for one "processor" block of /proc/cpuinfo, alive only during os_cpu_ident_read.
// The defaults matter, since a block may lack any of these lines.
struct CpuEntry {
    int number = 0;
    char vendor[30] = {};
    char model[80] = {};
    int cache = 0;
    int physicalId = 0;
    int coreId = 0;
    int cores = 0;
    int siblings = 0;
    // Set by the "CPU implementer" line and needed by the "CPU part" line after it; null while no
    // known vendor has been seen.
    const ArmPart* parts = nullptr;
    CpuEntry* next = nullptr;
};

// Copies with truncation and always terminates. The size must be at least 1, since size - 1 would
// wrap for 0; a 20-byte target takes up to 19 characters.
void copyText(char* to, size_t size, const char* from)
{
    size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace

// The zeroed memory is the starting state the other functions rely on: no error number and a null
// message pointer. Returns null when memory runs out.
os_handle* os_init()
{
    return static_cast<os_handle*>(calloc(1, sizeof(os_handle)));
}

// Also ends the life of any text obtained from os_error_get.
void os_free(os_handle* handle)
{
    if (!handle)
        return;
    free(handle->error);
    free(handle);
}

// The text still belongs to the handle: the next error overwrites it, and os_free releases it. It
// is null until a message has been stored.
const char* os_error_get(os_handle* handle)
{
    return handle ? handle->error : nullptr;
}

// Lets callers store a message of their own. It works like fail() but leaves errnum untouched, so
// a number from an earlier error remains.
void os_errorstr(os_handle* handle, const char* format, ...)
{
    if (!handle)
        return;
    if (!handle->error) {
        handle->error = static_cast<char*>(malloc(kErrorSize));
        if (!handle->error)
            return;
    }
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(handle->error, kErrorSize, format, ap);
    va_end(ap);
    if (n >= static_cast<int>(kErrorSize))
        memcpy(handle->error + 250, "[...]", 6);
}

// Trims in place. The result may point past the start of the buffer, so it is the original pointer
// that has to be freed, not this one.
char* strstrip(char* text)
{
    if (!text || !*text)
        return text;
    char* end = text + strlen(text);
    // The cast is required: isspace is undefined for negative char values other than EOF.
    while (end > text && isspace(static_cast<unsigned char>(end[-1])))
        --end;
    *end = '\0';
    while (*text && isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// Turns the "cpu" lines of /proc/stat into a list. Null can mean a failure, but also a stream
// without such lines. A failure midway discards the entries already built.
os_cpu* os_cpu_read(os_handle* handle, FILE* f)
{
    os_cpu* head = nullptr;
    os_cpu** tail = &head;
    for (;;) {
        char word[20] = {};
        // Cleared on each round, so columns that an older kernel doesn't print read as 0 and not
        // as the previous line's numbers.
        unsigned long long v[10] = {};
        // Blanks in the format match newlines too, so reading goes by words rather than lines.
        // After a short cpu line, the next %llu stops at the following word and leaves it for the
        // next round.
        int n = fscanf(f, "%19s\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\n", word, &v[0], &v[1],
            &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
        if (n == EOF)
            break;
        if (n < 1) {
            fail(handle, errno, "fscanf(/proc/stat) failed: %s", strerror(errno));
            os_cpu_free(head);
            return nullptr;
        }
        // Drops the other records. A long one such as "intr" is used up over several rounds, with
        // a number in the place of the word each time, and this skips those as well.
        if (strncmp(word, "cpu", 3) != 0)
            continue;
        auto* node = static_cast<os_cpu*>(calloc(1, sizeof(os_cpu)));
        if (!node) {
            fail(handle, errno, "malloc failed");
            os_cpu_free(head);
            return nullptr;
        }
        // The name is one of the items counted by fscanf and has to be taken off.
        int numbers = n - 1;
        copyText(node->name, sizeof(node->name), word);
        // Tells which counters are valid: seven low bits for user through sirq, an eighth for
        // steal and a ninth for guest. A line with ten numbers gives 511, one with eight gives
        // 255.
        node->flags = numbers <= 7 ? 127 : numbers == 8 ? 255 : 511;
        node->user = v[0];
        node->nice = v[1];
        node->system = v[2];
        node->idle = v[3];
        node->wait = v[4];
        node->irq = v[5];
        node->sirq = v[6];
        node->steal = v[7];
        // Columns nine and ten, guest time and niced guest time, are merged into one figure.
        node->guest = v[8] + v[9];
        *tail = node;
        tail = &node->next;
    }
    return head;
}

os_cpu* os_cpu_get(os_handle* handle)
{
    // The "e" asks for close-on-exec, so child processes don't inherit the file.
    FILE* f = fopen("/proc/stat", "re");
    if (!f) {
        fail(handle, errno, "fopen(/proc/stat) failed: %s", strerror(errno));
        return nullptr;
    }
    os_cpu* list = os_cpu_read(handle, f);
    fclose(f);
    return list;
}

void os_cpu_free(os_cpu* list)
{
    while (list) {
        // Read before the node is freed, as it can't be touched afterwards.
        os_cpu* next = list->next;
        free(list);
        list = next;
    }
}

// Parses /proc/cpuinfo in two stages. Each "processor" line opens a CpuEntry, and the lines after
// it fill that entry until the next one. At the end the first entry supplies the vendor, model,
// cache and core figures, while the physical count and the flags have been gathered over all
// entries. A stream without processors yields a zeroed result, not null.
os_cpu_ident* os_cpu_ident_read(os_handle* handle, FILE* f)
{
    auto* ident = static_cast<os_cpu_ident*>(calloc(1, sizeof(os_cpu_ident)));
    if (!ident) {
        fail(handle, errno, "malloc(%i) failed: %s", static_cast<int>(sizeof(os_cpu_ident)), strerror(errno));
        return nullptr;
    }
    CpuEntry* first = nullptr;
    CpuEntry* current = nullptr;
    CpuEntry** tail = &first;
    // Distinct package ids seen so far. Once 128 are stored, further new ones are no longer
    // counted.
    int physicalIds[128];
    int physicalCount = 0;
    // Counts "cpu cores" and "siblings" lines together, to decide later whether a statement about
    // hyper-threading can be made.
    int coreLines = 0;
    char line[1024];
    bool failed = false;
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        // The blank line between two processor blocks holds nothing but its newline.
        if (len < 2)
            continue;
        line[len - 1] = '\0';
        char* colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        char* key = strstrip(line);
        char* value = colon + 1;
        while (*value == ' ')
            ++value;
        if (strcmp(key, "processor") == 0) {
            // The nothrow form returns null, so running out of memory takes the same error path as
            // the malloc calls instead of throwing.
            auto* entry = new (std::nothrow) CpuEntry();
            if (!entry) {
                fail(handle, errno, "malloc() failed: %s", strerror(errno));
                failed = true;
                break;
            }
            entry->number = atoi(value);
            *tail = entry;
            tail = &entry->next;
            current = entry;
            continue;
        }
        // Lines ahead of the first processor have no entry to go into.
        if (!current)
            continue;
        if (strcmp(key, "vendor_id") == 0) {
            copyText(current->vendor, sizeof(current->vendor), value);
            ident->flags |= 1;
        } else if (strcmp(key, "model name") == 0) {
            copyText(current->model, sizeof(current->model), value);
            ident->flags |= 2;
        } else if (strcmp(key, "cache size") == 0) {
            // atoi stops at the unit, so "512 KB" is stored as 512.
            current->cache = atoi(value);
            ident->flags |= 32;
        } else if (strcmp(key, "physical id") == 0) {
            int id = atoi(value);
            current->physicalId = id;
            bool known = false;
            // Logical processors of one package repeat its id, so only new ids raise the count:
            // ids 0, 0, 1, 1 give 2 packages.
            for (int i = 0; i < physicalCount; ++i)
                known = known || physicalIds[i] == id;
            if (!known && physicalCount < 128) {
                physicalIds[physicalCount++] = id;
                ident->physical++;
                ident->flags |= 4;
            } else if (known) {
                ident->flags |= 4;
            }
        } else if (strcmp(key, "core id") == 0) {
            current->coreId = atoi(value);
        } else if (strcmp(key, "cpu cores") == 0) {
            current->cores = atoi(value);
            ident->flags |= 8;
            ++coreLines;
        } else if (strcmp(key, "siblings") == 0) {
            current->siblings = atoi(value);
            ident->flags |= 16;
            ++coreLines;
        } else if (strcmp(key, "CPU implementer") == 0) {
            if (!startsWith(value, "0x"))
                continue;
            int code = static_cast<int>(strtol(value, nullptr, 0));
            // Unlike "physical id", this is counted per line without looking for repeats, so eight
            // processors with one such line each give 8.
            ident->physical++;
            ident->flags |= 4;
            for (const auto& impl : kArmImplementers) {
                if (impl.code == code) {
                    copyText(current->vendor, sizeof(current->vendor), impl.vendor);
                    ident->flags |= 1;
                    // Remembered for the part number, which means something only together with its
                    // vendor: 0x41 selects the ARM table, where 0xd0c is then "Neoverse-N1".
                    current->parts = impl.parts;
                    break;
                }
            }
        } else if (strcmp(key, "CPU part") == 0) {
            // Without a recognised implementer earlier in the same block there is no table to
            // search.
            if (!current->parts || !startsWith(value, "0x"))
                continue;
            int code = static_cast<int>(strtol(value, nullptr, 0));
            for (const ArmPart* p = current->parts; p->model; ++p) {
                if (p->code == code) {
                    copyText(current->model, sizeof(current->model), p->model);
                    ident->flags |= 2;
                    break;
                }
            }
        }
    }
    if (!failed && first) {
        copyText(ident->vendor, sizeof(ident->vendor), first->vendor);
        copyText(ident->model, sizeof(ident->model), first->model);
        // Some ARM listings give a model name starting with "ARM" but no vendor line; the vendor
        // is then taken from the model.
        if (!first->vendor[0] && startsWith(first->model, "ARM")) {
            copyText(ident->vendor, sizeof(ident->vendor), "ARM");
            ident->flags |= 1;
        }
        ident->cores = first->cores;
        // Logical processors beyond the real cores, by the first entry's figures: 16 siblings on 8
        // cores give 8. When both lines are absent, the result is 0.
        ident->extraLogical = first->siblings - first->cores;
        ident->cache = first->cache;
        // A single such line can't show whether the two figures differ, so hyper-threading is
        // judged, and flag 64 set, only after at least two.
        if (coreLines > 1) {
            ident->flags |= 64;
            ident->hyperThreading = first->siblings != first->cores ? 1 : 0;
        }
    }
    // The working entries go away on success and on failure alike; what is needed has been copied
    // into ident by now.
    while (first) {
        CpuEntry* next = first->next;
        delete first;
        first = next;
    }
    if (failed) {
        free(ident);
        return nullptr;
    }
    return ident;
}

os_cpu_ident* os_cpu_ident_get(os_handle* handle)
{
    FILE* f = fopen("/proc/cpuinfo", "re");
    if (!f) {
        fail(handle, errno, "Can't open /proc/cpuinfo for reading: %s", strerror(errno));
        return nullptr;
    }
    os_cpu_ident* ident = os_cpu_ident_read(handle, f);
    fclose(f);
    return ident;
}

void os_cpu_ident_free(os_cpu_ident* ident)
{
    free(ident);
}

// Lists mounted file systems with their sizes and inode counts. Any error other than a missing
// mount point gives up the whole list and returns null, which is also the result when no mount
// qualifies.
os_fs* os_fs_get(os_handle* handle)
{
    FILE* f = setmntent("/etc/mtab", "re");
    if (!f) {
        fail(handle, errno, "Can't open /etc/mtab: %s", strerror(errno));
        return nullptr;
    }
    os_fs* head = nullptr;
    os_fs** tail = &head;
    while (mntent* m = getmntent(f)) {
        if (strcmp(m->mnt_fsname, "tmpfs") == 0 || strcmp(m->mnt_fsname, "udev") == 0)
            continue;
        if (strcmp(m->mnt_type, "ignore") == 0 || strcmp(m->mnt_type, "swap") == 0)
            continue;
        // The word struct is needed because a function of the same name hides the type.
        struct statvfs st;
        if (statvfs(m->mnt_dir, &st) != 0) {
            // A mount point that no longer exists is passed over and doesn't spoil the list.
            if (errno == ENOENT)
                continue;
            fail(handle, errno, "Can't get mount info for '%s': %s", m->mnt_dir, strerror(errno));
            os_fs_free(head);
            endmntent(f);
            return nullptr;
        }
        // Keeps file systems that have blocks and a source with a slash. "/dev/sda1" and
        // "host:/export" pass, "proc" doesn't.
        if (st.f_blocks == 0 || !strchr(m->mnt_fsname, '/'))
            continue;
        os_fs* node = nullptr;
        // When something is mounted over an earlier mount, statvfs sees only the upper one. The
        // later line therefore replaces the data of the existing node, so a directory appears
        // once.
        for (os_fs* n = head; n; n = n->next)
            if (strcmp(n->mountpoint, m->mnt_dir) == 0)
                node = n;
        // Copied because getmntent reuses its storage on the next call.
        char* device = strdup(m->mnt_fsname);
        char* dir = strdup(m->mnt_dir);
        if (!node)
            node = static_cast<os_fs*>(calloc(1, sizeof(os_fs)));
        if (!node || !device || !dir) {
            fail(handle, errno, "Out of memory while allocating %i byte", static_cast<int>(sizeof(os_fs)));
            free(device);
            free(dir);
            os_fs_free(head);
            endmntent(f);
            return nullptr;
        }
        // Has to be found out before mountpoint is assigned, since a null there is what marks a
        // new node.
        bool fresh = node->mountpoint == nullptr;
        free(node->device);
        free(node->mountpoint);
        node->device = device;
        node->mountpoint = dir;
        node->total = static_cast<unsigned long long>(st.f_blocks) * st.f_bsize;
        node->free = static_cast<unsigned long long>(st.f_bfree) * st.f_bsize;
        node->avail = static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
        node->inodes = st.f_files;
        node->ifree = st.f_ffree;
        // A reused node is already in the list; linking it again would cut off entries or close a
        // loop.
        if (fresh) {
            *tail = node;
            tail = &node->next;
        }
    }
    endmntent(f);
    return head;
}

void os_fs_free(os_fs* list)
{
    while (list) {
        os_fs* next = list->next;
        free(list->device);
        free(list->mountpoint);
        free(list);
        list = next;
    }
}

char* os_hostname_get(os_handle* handle)
{
    long size = sysconf(_SC_HOST_NAME_MAX);
    // sysconf returns -1 when the system states no limit.
    if (size <= 0)
        size = 255;
    // gethostname need not terminate a name that fills the buffer. The extra zero byte, not
    // included in the size passed to it, makes sure of the end.
    char* name = static_cast<char*>(calloc(1, static_cast<size_t>(size) + 1));
    if (!name) {
        fail(handle, errno, "malloc(%li) failed: %s", size, strerror(errno));
        return nullptr;
    }
    if (gethostname(name, static_cast<size_t>(size)) != 0) {
        fail(handle, errno, "gethostname() failed: %s", strerror(errno));
        free(name);
        return nullptr;
    }
    return name;
}

// Asks the resolver for the canonical form of the local name. If the lookup fails the result is
// null, but if it succeeds without a canonical name, or the copy can't be made, the plain host
// name is returned.
char* os_hostname_fqdn_get(os_handle* handle)
{
    char* name = os_hostname_get(handle);
    if (!name)
        return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        // Here errnum receives a getaddrinfo code, which is not an errno value and must be read
        // with gai_strerror.
        fail(handle, rc, "getaddrinfo(%s) failed: %s", name, gai_strerror(rc));
        free(name);
        return nullptr;
    }
    if (res && res->ai_canonname) {
        // ai_canonname goes away with freeaddrinfo, and the caller releases the name with free(),
        // so it needs a copy from malloc.
        char* canon = strdup(res->ai_canonname);
        if (canon) {
            free(name);
            name = canon;
        }
    }
    freeaddrinfo(res);
    return name;
}

void os_hostname_free(char* name)
{
    free(name);
}

namespace {

// Returns the node for a name, creating it at the end of the list when it is new. On lack of
// memory it returns null and also sets failed, which makes os_if_get drop the whole list.
os_if* findOrAddInterface(os_handle* handle, os_if** head, const char* name, bool& failed)
{
    os_if** tail = head;
    for (os_if* i = *head; i; i = i->next) {
        // Compared up to the length that copyText can store, so a truncated name is still found
        // again.
        if (strncmp(i->name, name, sizeof(i->name) - 1) == 0)
            return i;
        tail = &i->next;
    }
    auto* itf = static_cast<os_if*>(calloc(1, sizeof(os_if)));
    if (!itf) {
        fail(handle, errno, "malloc(%i) failed: %s", static_cast<int>(sizeof(os_if)), strerror(errno));
        failed = true;
        return nullptr;
    }
    copyText(itf->name, sizeof(itf->name), name);
    // The driver name is optional: if the socket or the request fails, driver stays null and no
    // error is recorded.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ethtool_drvinfo info{};
        info.cmd = ETHTOOL_GDRVINFO;
        ifreq req{};
        copyText(req.ifr_name, sizeof(req.ifr_name), name);
        // The ioctl writes its answer through this pointer, so info has to outlive the call.
        req.ifr_data = reinterpret_cast<char*>(&info);
        if (ioctl(fd, SIOCETHTOOL, &req) == 0)
            itf->driver = strndup(info.driver, sizeof(info.driver));
        close(fd);
    }
    *tail = itf;
    return itf;
}

} // namespace

// getifaddrs reports one entry per address, plus link entries with counters. They are merged by
// interface name here: link entries supply the traffic figures, IPv4 and IPv6 entries the
// addresses. Any failure after that releases everything and returns null.
os_if* os_if_get(os_handle* handle)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        fail(handle, errno, "getifaddrs() failed: %s", strerror(errno));
        return nullptr;
    }
    os_if* head = nullptr;
    bool failed = false;
    for (ifaddrs* e = list; e && !failed; e = e->ifa_next) {
        if (!e->ifa_addr && !e->ifa_data)
            continue;
        os_if* itf = findOrAddInterface(handle, &head, e->ifa_name, failed);
        if (!itf)
            break;
        int family = e->ifa_addr ? e->ifa_addr->sa_family : -1;
        // Only link-level entries carry counters in this layout, so ifa_data is cast after the
        // family check and not for IP addresses.
        if ((!e->ifa_addr || family == AF_PACKET) && e->ifa_data) {
            auto* stats = static_cast<rtnl_link_stats*>(e->ifa_data);
            itf->packetsIn = stats->rx_packets;
            itf->packetsOut = stats->tx_packets;
            itf->bytesIn = stats->rx_bytes;
            itf->bytesOut = stats->tx_bytes;
            itf->flags |= 2;
            if (family == AF_PACKET && e->ifa_flags != 0) {
                itf->ifFlags = e->ifa_flags;
                // Bit 2 has just been set; the 6 adds bit 4, which marks ifFlags as filled.
                itf->flags |= 6;
            }
            continue;
        }
        // The interface is already in the list at this point, so one without an IP address still
        // appears, with no addresses.
        if (family != AF_INET && family != AF_INET6)
            continue;
        char text[1025];
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // Numeric output keeps this from asking a name server.
        int rc = getnameinfo(e->ifa_addr, len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            fail(handle, rc, "getnameinfo() failed: %s", gai_strerror(rc));
            failed = true;
            break;
        }
        unsigned prefix = 0;
        uint32_t classFlags = 0;
        if (family == AF_INET) {
            if (e->ifa_netmask) {
                uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(e->ifa_netmask)->sin_addr.s_addr);
                prefix = static_cast<unsigned>(__builtin_popcount(mask));
            }
        } else {
            // Link-local addresses are printed with their interface, as in "fe80::1%eth0"; only
            // the address is kept.
            if (char* pct = strchr(text, '%'))
                *pct = '\0';
            if (e->ifa_netmask)
                prefix = prefixLength(reinterpret_cast<sockaddr_in6*>(e->ifa_netmask)->sin6_addr.s6_addr, 16);
            classFlags = ipv6Class(reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr);
        }
        bool duplicate = false;
        os_if_addr** atail = &itf->addrs;
        // One walk does two jobs: it looks for the same address text on this interface and finds
        // the end of the list for the append.
        for (os_if_addr* a = itf->addrs; a; a = a->next) {
            duplicate = duplicate || strcmp(a->addr, text) == 0;
            atail = &a->next;
        }
        if (duplicate)
            continue;
        auto* addr = static_cast<os_if_addr*>(calloc(1, sizeof(os_if_addr)));
        if (!addr) {
            fail(handle, errno, "malloc(%i) failed: %s", static_cast<int>(sizeof(os_if_addr)), strerror(errno));
            failed = true;
            break;
        }
        addr->family = static_cast<uint16_t>(family);
        copyText(addr->addr, sizeof(addr->addr), text);
        addr->prefix = static_cast<uint8_t>(prefix);
        addr->classFlags = classFlags;
        *atail = addr;
        // The new address is linked by now, so if the hardware query below fails, os_if_free
        // releases it with the rest.
        itf->ifFlags = e->ifa_flags;
        itf->flags |= 4;
        // Flag 1 means that mac is filled, so the query runs once per interface, however many
        // addresses follow. Interfaces that don't use ARP are left out.
        if (!(itf->flags & 1) && !(itf->ifFlags & IFF_NOARP)) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                fail(handle, errno, "socket() failed: %s", strerror(errno));
                failed = true;
                break;
            }
            ifreq req{};
            copyText(req.ifr_name, sizeof(req.ifr_name), itf->name);
            if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
                fail(handle, errno, "sysctl(SIOCGIFHWADDR) failed: %s", strerror(errno));
                close(fd);
                failed = true;
                break;
            }
            close(fd);
            memcpy(itf->mac, req.ifr_hwaddr.sa_data, 6);
            itf->flags |= 1;
        }
    }
    // Each break in the loop leads here, so the system's list is released before the outcome is
    // looked at.
    freeifaddrs(list);
    if (failed) {
        os_if_free(head);
        return nullptr;
    }
    return head;
}

void os_if_free(os_if* list)
{
    while (list) {
        os_if* next = list->next;
        os_if_addr* a = list->addrs;
        // Addresses hang off their interface and have to go first, while the pointer to them can
        // still be read.
        while (a) {
            os_if_addr* an = a->next;
            free(a);
            a = an;
        }
        free(list->driver);
        free(list);
        list = next;
    }
}

// Returns zeros on failure, which an idle machine can show as well. Only errnum is set then, with
// no message, and success doesn't clear an older number.
os_load os_load_get(os_handle* handle)
{
    double v[3] = {0, 0, 0};
    if (getloadavg(v, 3) < 0) {
        if (handle)
            handle->errnum = errno;
        return os_load{0, 0, 0};
    }
    return os_load{v[0], v[1], v[2]};
}

// Combines two sources: main memory from /proc/meminfo and swap from sysinfo(). Both must work, or
// the result is null. All sizes are in bytes.
os_mem* os_mem_get(os_handle* handle)
{
    auto* mem = static_cast<os_mem*>(calloc(1, sizeof(os_mem)));
    if (!mem) {
        fail(handle, errno, "Can't alloc memory");
        return nullptr;
    }
    FILE* f = fopen("/proc/meminfo", "re");
    if (!f) {
        fail(handle, errno, "Can't open /proc/meminfo: %s", strerror(errno));
        free(mem);
        return nullptr;
    }
    unsigned long long total = 0, freeMem = 0, buffers = 0, cached = 0;
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        unsigned long long* target = nullptr;
        size_t skip = 0;
        // The label is compared from the start of the line, so "Cached:" doesn't pick up
        // "SwapCached:".
        if (strncasecmp(line, "MemTotal:", 9) == 0)
            target = &total, skip = 9;
        else if (strncasecmp(line, "MemFree:", 8) == 0)
            target = &freeMem, skip = 8;
        else if (strncasecmp(line, "Buffers:", 8) == 0)
            target = &buffers, skip = 8;
        else if (strncasecmp(line, "Cached:", 7) == 0)
            target = &cached, skip = 7;
        // strtoull skips the blanks after the label and stops at "kB"; the factor turns 16384 kB
        // into 16777216 bytes.
        if (target)
            *target = strtoull(line + skip, nullptr, 10) * 1024;
    }
    fclose(f);
    mem->total = total;
    // Buffers and page cache count as free, because the kernel can give most of that memory back
    // when programs need it.
    mem->free = freeMem + buffers + cached;
    // Two bits for the two main memory figures; the 12 added below stands for the two swap
    // figures.
    mem->flags |= 3;
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        fail(handle, errno, "sysinfo() failed: %s", strerror(errno));
        free(mem);
        return nullptr;
    }
    // sysinfo counts in units of mem_unit bytes, and the cast makes the multiplication 64 bits
    // wide even where its fields are smaller.
    mem->swapTotal = static_cast<unsigned long long>(si.totalswap) * si.mem_unit;
    mem->swapFree = static_cast<unsigned long long>(si.freeswap) * si.mem_unit;
    mem->flags |= 12;
    return mem;
}

void os_mem_free(os_mem* mem)
{
    free(mem);
}

// Seconds since boot. No real uptime is negative, so -1 is unambiguous as the failure value.
long long os_uptime(os_handle* handle)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        fail(handle, errno, "sysinfo() failed: %s", strerror(errno));
        return -1;
    }
    return si.uptime;
}
