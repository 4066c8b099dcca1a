#include <cstdio>
#include <cstring>

// The panel and agent start-up comes with the server process; until then the
// program answers its version query and refuses everything else.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("quintovale %s\n", QV_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: quintovale -v\n");
    return 64;
}
