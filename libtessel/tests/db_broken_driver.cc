// A driver module that lacks most of its entry points, for the loader's
// failure path.
extern "C" __attribute__((visibility("default"))) int drv_init(void*, const char*, const void*)
{
    return 0;
}

extern "C" __attribute__((visibility("default"))) int drv_cleanup(void*)
{
    return 0;
}

extern "C" __attribute__((visibility("default"))) const char* drv_get_name(void*)
{
    return "broken";
}
