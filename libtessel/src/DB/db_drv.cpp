// Driver registry and loading.
//
// Drivers are modules loaded with dlopen. A load of a name that is already
// loaded shares its record (the name is compared ignoring case), so that the
// record can stand for "the SQLite driver" in the whole process; the module
// file is closed when the last load is undone.

#include "DB/db_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

#ifndef QV_DB_DRIVER_DIR
#define QV_DB_DRIVER_DIR "/usr/lib/quintovale"
#endif

namespace {

// Guards registry and defaultDir. It is held for the whole of a load or unload, driver callbacks
// included, so two threads loading one name cannot both open the module. As std::mutex is not
// recursive, drv_init and drv_cleanup must not call back into loading, unloading or the default
// directory functions.
std::mutex registryMtx;
std::vector<DB_DRV*> registry;
std::string defaultDir = QV_DB_DRIVER_DIR;

// db_drv_load hands texts out through a const char** that the caller reads
// after the call; the records they came from may be gone by then.
thread_local char loadError[DB_ERROR_TEXT_SIZE];

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition.
const char* setLoadError(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* setLoadError(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(loadError, sizeof(loadError), format, ap);
    va_end(ap);
    return loadError;
}

// Copes with a half-built record, since free accepts null and an unset plugin is skipped. Once
// dlclose has run, the entries in funcs may point to unmapped code, so nothing may be called
// through the record.
void freeRecord(DB_DRV* drv)
{
    if (drv->plugin)
        dlclose(drv->plugin);
    free(drv->errorBuffer);
    free(drv->name);
    free(drv);
}

// Entries the core calls without a test.
bool missingRequired(const DB_DRV_FUNCS& f, const char** which)
{
// The stringised name ends up in the load error, so a table without drv_prepare is reported as
// lacking "drv_prepare". drv_thread_init and drv_thread_cleanup are not listed because their
// wrappers test for null.
#define QV_REQUIRE(entry)                                                                                              \
    if (!f.entry) {                                                                                                    \
        *which = #entry;                                                                                               \
        return true;                                                                                                   \
    }
    QV_REQUIRE(drv_init)
    QV_REQUIRE(drv_cleanup)
    QV_REQUIRE(drv_get_name)
    QV_REQUIRE(drv_get_software)
    QV_REQUIRE(drv_get_version)
    QV_REQUIRE(drv_translate)
    QV_REQUIRE(drv_connect)
    QV_REQUIRE(drv_disconnect)
    QV_REQUIRE(drv_get_server_info)
    QV_REQUIRE(drv_get_server_info_int)
    QV_REQUIRE(drv_prepare)
    QV_REQUIRE(drv_execute)
    QV_REQUIRE(drv_affected_rows)
    QV_REQUIRE(drv_fetchrow)
    QV_REQUIRE(drv_recycle)
    QV_REQUIRE(drv_finish)
    QV_REQUIRE(drv_col_get_string)
    QV_REQUIRE(drv_col_get_int32)
    QV_REQUIRE(drv_col_get_uint32)
    QV_REQUIRE(drv_col_get_int64)
    QV_REQUIRE(drv_col_get_uint64)
    QV_REQUIRE(drv_col_get_float)
    QV_REQUIRE(drv_col_get_double)
    QV_REQUIRE(drv_col_get_datetime)
    QV_REQUIRE(drv_col_get_decimal)
    QV_REQUIRE(drv_col_is_null)
    QV_REQUIRE(drv_col_type)
    QV_REQUIRE(drv_param_add_string)
    QV_REQUIRE(drv_param_add_int32)
    QV_REQUIRE(drv_param_add_uint32)
    QV_REQUIRE(drv_param_add_int64)
    QV_REQUIRE(drv_param_add_uint64)
    QV_REQUIRE(drv_param_add_float)
    QV_REQUIRE(drv_param_add_double)
    QV_REQUIRE(drv_param_add_datetime)
    QV_REQUIRE(drv_param_add_decimal)
    QV_REQUIRE(drv_last_insert_id)
#undef QV_REQUIRE
    return false;
}

// Runs drv_init for one more user of the record; undoes that use on failure.
// Called with the registry lock held.
bool initForUse(DB_DRV* drv, const char* dir, const char** error)
{
    drv->loadCount++;
    if (drv->funcs.drv_init(drv, dir, &qvdb::coreFuncs) == 0)
        return true;
    // Copied before drv_cleanup and a possible freeRecord, either of which may invalidate the
    // driver's own text. drv_cleanup runs even after a failed drv_init, so a driver must be able
    // to clean up a partial start.
    const char* text = setLoadError("%s", drv->error ? drv->error : "Driver initialisation failed");
    drv->funcs.drv_cleanup(drv);
    drv->loadCount--;
    if (error)
        *error = text;
    return false;
}

// Called with the registry lock held. The record enters the registry only after drv_init has
// succeeded, so a failed load leaves nothing for a later lookup to find.
DB_DRV* loadModule(const std::string& lname, const char* dir, const char** error)
{
    auto fail = [&](const char* text) -> DB_DRV* {
        if (error)
            *error = text;
        return nullptr;
    };

    const char* directory = dir ? dir : defaultDir.c_str();
    // An empty directory is refused here too. With the built-in directory above, the name "SQLite"
    // arrives as "sqlite" and gives /usr/lib/quintovale/db_sqlite.so.
    if (directory[0] != '/')
        return fail(setLoadError("Driver directory is not an absolute path: '%s'", directory));
    std::string path = std::string(directory) + "/db_" + lname + ".so";

    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a later call.
    // RTLD_LOCAL keeps apart the modules' symbols, which bear the same names in every driver.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        return fail(setLoadError("%s", e ? e : "dlopen failed"));
    }
    // Zeroed memory matters: loadCount starts at 0, error and logFn at null, and freeRecord can
    // tell which members were set.
    auto* drv = static_cast<DB_DRV*>(calloc(1, sizeof(DB_DRV)));
    if (!drv) {
        dlclose(handle);
        return fail(setLoadError("Out of memory"));
    }
    // From here the record owns the handle, so later failures go through freeRecord instead of
    // calling dlclose directly.
    drv->plugin = handle;
    drv->errorBuffer = static_cast<char*>(calloc(1, DB_ERROR_TEXT_SIZE));
    drv->name = strdup(lname.c_str());
    if (!drv->errorBuffer || !drv->name) {
        freeRecord(drv);
        return fail(setLoadError("Out of memory (error buffer)"));
    }

    // The order fixes the indexes into sym used below; the last entry is a data object, not a
    // function.
    static const char* const exported[] = {"drv_init", "drv_cleanup", "drv_get_name", "drv_get_software",
                                           "drv_get_version", DB_DRV_MODULE_SYMBOL};
    void* sym[6];
    for (int i = 0; i < 6; i++) {
        // Clears any older error, so that the text read after a failed dlsym belongs to this
        // lookup.
        dlerror();
        sym[i] = dlsym(handle, exported[i]);
        if (!sym[i]) {
            const char* e = dlerror();
            const char* text = setLoadError("%s", e ? e : "dlsym failed");
            freeRecord(drv);
            return fail(text);
        }
    }
    auto* module = static_cast<const DB_DRV_MODULE*>(sym[5]);
    // Checked before funcs is copied, because another interface version may lay the table out
    // differently. The message is formatted before freeRecord unmaps the module.
    if (module->abiVersion != DB_DRV_ABI_VERSION) {
        const char* text = setLoadError("Driver module %s has interface version %d, expected %d", path.c_str(),
                                        module->abiVersion, DB_DRV_ABI_VERSION);
        freeRecord(drv);
        return fail(text);
    }
    drv->key = module->key;
    drv->funcs = module->funcs;
    // The exported symbols replace whatever the module's table holds for these five entries.
    drv->funcs.drv_init = reinterpret_cast<decltype(drv->funcs.drv_init)>(sym[0]);
    drv->funcs.drv_cleanup = reinterpret_cast<decltype(drv->funcs.drv_cleanup)>(sym[1]);
    drv->funcs.drv_get_name = reinterpret_cast<decltype(drv->funcs.drv_get_name)>(sym[2]);
    drv->funcs.drv_get_software = reinterpret_cast<decltype(drv->funcs.drv_get_software)>(sym[3]);
    drv->funcs.drv_get_version = reinterpret_cast<decltype(drv->funcs.drv_get_version)>(sym[4]);
    const char* which = nullptr;
    if (missingRequired(drv->funcs, &which)) {
        const char* text = setLoadError("Driver module %s lacks the entry point %s", path.c_str(), which);
        freeRecord(drv);
        return fail(text);
    }

    // initForUse has already set the error and taken its use back, so only the record is left to
    // free.
    if (!initForUse(drv, dir, error)) {
        freeRecord(drv);
        return nullptr;
    }
    registry.push_back(drv);
    return drv;
}

} // namespace

char* qvdb::dupOrNull(const char* s)
{
    return s ? strdup(s) : nullptr;
}

// The text goes through "%s" so that a percent sign in it is not read as a format directive.
void qvdb::drvErrorSet(DB_DRV* drv, const char* text)
{
    db_drv_error_printf(drv, "%s", text);
}

extern "C" {

DB_DRV* db_drv_load(const char* name, const char* dir, const char** error)
{
    if (!name) {
        if (error)
            *error = "No driver selected.";
        return nullptr;
    }
    // A slash would let the name lead out of the driver directory.
    if (!*name || strchr(name, '/')) {
        const char* text = setLoadError("Invalid driver name '%s'", name);
        if (error)
            *error = text;
        return nullptr;
    }
    std::string lname(name);
    std::transform(lname.begin(), lname.end(), lname.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    std::lock_guard<std::mutex> lock(registryMtx);
    for (DB_DRV* drv : registry) {
        // For a loaded driver, dir no longer selects the module file; it is only handed to
        // drv_init.
        if (lname == drv->name)
            return initForUse(drv, dir, error) ? drv : nullptr;
    }
    return loadModule(lname, dir, error);
}

void db_drv_unload(DB_DRV* drv)
{
    if (!drv)
        return;
    std::lock_guard<std::mutex> lock(registryMtx);
    // Runs at every unload, pairing with the drv_init of each load. After two loads, the first
    // unload cleans up and lowers the count from 2 to 1; the second reaches 0 and also removes and
    // frees the record.
    drv->funcs.drv_cleanup(drv);
    if (--drv->loadCount > 0)
        return;
    registry.erase(std::remove(registry.begin(), registry.end(), drv), registry.end());
    freeRecord(drv);
}

void db_drv_set_default_dir(const char* dir)
{
    std::lock_guard<std::mutex> lock(registryMtx);
    // Affects only modules opened later; null restores the built-in directory.
    defaultDir = dir ? dir : QV_DB_DRIVER_DIR;
}

const char* db_drv_get_default_dir(void)
{
    std::lock_guard<std::mutex> lock(registryMtx);
    return defaultDir.c_str();
}

void db_drv_set_log_fn(DB_DRV* drv, void (*fn)(const char*))
{
    if (drv)
        drv->logFn = fn;
}

void db_drv_log(DB_DRV* drv, const char* text)
{
    if (drv && drv->logFn)
        drv->logFn(text);
}

const char* db_drv_get_name(DB_DRV* drv)
{
    return drv->funcs.drv_get_name(drv);
}

const char* db_drv_get_software(DB_DRV* drv)
{
    return drv->funcs.drv_get_software(drv);
}

const char* db_drv_get_version(DB_DRV* drv)
{
    return drv->funcs.drv_get_version(drv);
}

int db_drv_thread_init(DB_DRV* drv)
{
    // The entry is optional; without it the call reports 0.
    return drv->funcs.drv_thread_init ? drv->funcs.drv_thread_init(drv) : 0;
}

int db_drv_thread_cleanup(DB_DRV* drv)
{
    return drv->funcs.drv_thread_cleanup ? drv->funcs.drv_thread_cleanup(drv) : 0;
}

const char* db_drv_error(DB_DRV* drv)
{
    // Null until a first error is set. Nothing here clears it after a success, so it is meaningful
    // only after a failed call.
    return drv ? drv->error : nullptr;
}

void db_drv_error_printf(DB_DRV* drv, const char* format, ...)
{
    if (!drv || !drv->errorBuffer)
        return;
    va_list ap;
    va_start(ap, format);
    // Longer texts are cut to fit, terminator included.
    vsnprintf(drv->errorBuffer, DB_ERROR_TEXT_SIZE, format, ap);
    va_end(ap);
    drv->error = drv->errorBuffer;
}

} // extern "C"
