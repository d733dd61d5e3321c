#include "mervolt.hpp"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 4) {
        // An empty argument vector has no name to show; Linux hands such a
        // process a single empty argument in its place.
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        const char *name = named ? argv[0] : "mervolt";
        std::printf("usage: %s bundle.js source_directory/ .js\n", name);
        return 1;
    }
    return bundle_js(argv[1], argv[2], argv[3]);
}
