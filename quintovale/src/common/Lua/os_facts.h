#pragma once
// Facts and counters of the running Linux host with a C interface: no
// exceptions, no classes. Every function takes an error handle, returns a
// newly allocated record, list or text that the caller frees with the
// matching free function, and on failure returns null (or the documented
// value) with the error text left in the handle. Nothing is kept between
// calls; a handle belongs to one caller at a time.

#include <cstdint>
#include <cstdio>

struct os_handle {
    char* error;   // 256 bytes, allocated at the first error
    int errnum;    // errno of the failing call, or the resolver's code
};

struct os_cpu {
    char name[20];
    uint16_t flags; // bit 0 user ... 8 guest: which counters are valid
    unsigned long long user, nice, system, idle, wait, irq, sirq, steal, guest;
    os_cpu* next;
};

struct os_fs {
    os_fs* next;
    char* device;
    char* mountpoint;
    unsigned long long total, free, avail, inodes, ifree;
};

struct os_if_addr {
    uint16_t family; // AF_INET or AF_INET6
    char addr[1025];
    uint8_t prefix;
    // IPv6 only: 1 loopback, 2 multicast, 4 link-local, 8 site-local,
    // 16 IPv4-mapped, 32 IPv4-compatible
    uint32_t classFlags;
    os_if_addr* next;
};

struct os_if {
    char name[16];
    uint16_t flags; // bit 0 MAC known, bit 1 counters known, bit 2 interface flags known
    unsigned char mac[6];
    os_if_addr* addrs;
    uint32_t ifFlags;
    unsigned long long bytesIn, bytesOut, packetsIn, packetsOut;
    char* driver;
    os_if* next;
};

struct os_load {
    double load1, load5, load15;
};

struct os_mem {
    uint8_t flags; // bit 0 total, 1 free, 2 swap total, 3 swap free
    unsigned long long total, free, swapTotal, swapFree;
};

struct os_cpu_ident {
    uint16_t flags; // bit 0 vendor, 1 model, 2 physical count, 3 "cpu cores", 4 "siblings", 5 cache, 6 HT valid
    char vendor[30];
    char model[80];
    int physical;
    int cores;
    int extraLogical;
    int cache;
    int hyperThreading;
};

os_handle* os_init();
void os_free(os_handle* handle);
const char* os_error_get(os_handle* handle);
void os_errorstr(os_handle* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));

os_cpu* os_cpu_get(os_handle* handle);
void os_cpu_free(os_cpu* list);
// The same from an open stream in the form of "/proc/stat".
os_cpu* os_cpu_read(os_handle* handle, FILE* file);

os_cpu_ident* os_cpu_ident_get(os_handle* handle);
void os_cpu_ident_free(os_cpu_ident* ident);
// The same from an open stream in the form of "/proc/cpuinfo".
os_cpu_ident* os_cpu_ident_read(os_handle* handle, FILE* file);

os_fs* os_fs_get(os_handle* handle);
void os_fs_free(os_fs* list);

char* os_hostname_get(os_handle* handle);
char* os_hostname_fqdn_get(os_handle* handle);
void os_hostname_free(char* name);

os_if* os_if_get(os_handle* handle);
void os_if_free(os_if* list);

os_load os_load_get(os_handle* handle);
os_mem* os_mem_get(os_handle* handle);
void os_mem_free(os_mem* mem);
long long os_uptime(os_handle* handle);

char* strstrip(char* text);
