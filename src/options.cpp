#include "options.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#ifndef MERVOLT_VERSION
#error "MERVOLT_VERSION is set by CMakeLists.txt from the project version"
#endif

namespace {

constexpr std::string_view depfile_eq = "--depfile=";

bool starts_with(const char *arg, std::string_view prefix) {
    return std::string_view(arg).substr(0, prefix.size()) == prefix;
}

// How many arguments the option at argv[i] takes up: 0 when argv[i] is not
// an option, -1 for a --depfile without a name.
int take_option(int argc, char **argv, int i, Options &out, Action &early) {
    const std::string_view arg(argv[i]);
    if (arg == "--source-map" || arg == "--source-map=inline") {
        out.source_map = true;
        out.map_inline = arg != "--source-map";
        return 1;
    }
    if (arg == "--watch") {
        out.watch = true;
        return 1;
    }
    if (arg == "--quiet") {
        out.quiet = true;
        return 1;
    }
    if (arg == "--help" || arg == "--version") {
        // The first of the two that is given is the one that is done.
        if (early == Action::build) {
            early = arg == "--help" ? Action::help : Action::version;
        }
        return 1;
    }
    const bool spaced = arg == "--depfile";
    if (!spaced && !starts_with(argv[i], depfile_eq)) {
        return 0;
    }
    const char *file =
        spaced ? (i + 1 < argc ? argv[i + 1] : nullptr) : argv[i] + depfile_eq.size();
    if (file == nullptr || file[0] == '\0') {
        return -1;
    }
    out.depfile = file;
    return spaced ? 2 : 1;
}

// Whether arg is one of the options, as take_option reads them.
bool is_option(std::string_view arg) {
    return arg == "--source-map" || arg == "--source-map=inline" || arg == "--watch" ||
           arg == "--quiet" || arg == "--help" || arg == "--version" || arg == "--depfile" ||
           arg.substr(0, depfile_eq.size()) == depfile_eq;
}

// Options after the three arguments, as `npm run build -- --watch` puts
// them: the line that names them, so that the usage line is not all the
// user sees.
void name_late_options(int argc, char **argv, int first) {
    std::string line;
    for (int i = first; i < argc; ++i) {
        if (is_option(argv[i])) {
            line += line.empty() ? "[mervolt] options go before the bundle path: " : " ";
            line += argv[i];
        }
    }
    if (!line.empty()) {
        line += '\n';
        (void)std::fputs(line.c_str(), stderr);
    }
}

} // namespace

Action parse_options(int argc, char **argv, Options &out) {
    int i = 1;
    Action early = Action::build;
    bool ended = false;
    int used = 1;
    while (i < argc && !ended && used > 0) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            ended = true;
        } else {
            used = take_option(argc, argv, i, out, early);
            i += used > 0 ? used : 0;
        }
    }
    if (early != Action::build) {
        return early;
    }
    const bool bad = used < 0;
    if (bad) {
        (void)std::fputs("[mervolt] --depfile needs a FILE\n", stderr);
    }
    const int left = argc - i;
    if (bad || left != 3) {
        // More than three left after what looks like an option: most likely
        // a misspelt one, so it is named. After "--" nothing is an option.
        if (!bad && !ended && left > 3 && starts_with(argv[i], "--")) {
            (void)std::fprintf(stderr, "[mervolt] unknown option %s\n", argv[i]);
        }
        if (!bad && left > 3) {
            name_late_options(argc, argv, i + 3);
        }
        return Action::usage;
    }
    out.bundle = argv[i];
    out.source_dir = argv[i + 1];
    out.extension = argv[i + 2];
    return Action::build;
}

const char *program_name(int argc, char **argv) {
    // An empty argument vector has no name to show; Linux hands such a
    // process a single empty argument in its place.
    const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    return named ? argv[0] : "mervolt";
}

void print_usage(const char *name) {
    std::printf("usage: %s bundle.js source_directory/ .js\n", name);
}

void print_help(const char *name) {
    print_usage(name);
    std::printf("       %s [OPTION]... [--] bundle.js source_directory/ .js\n"
                "\n"
                "Writes into bundle.js every file of source_directory/ whose name ends in the\n"
                "extension (from the name's last dot), in byte order of the names, each behind\n"
                "a line \"/* path */\". Missing directories on the bundle's path are created.\n"
                "\n"
                "Options (read from the front; the first other argument ends them):\n"
                "  --source-map    also write bundle.js.map (Source Map revision 3) and end the\n"
                "                  bundle with its sourceMappingURL line; .js, .mjs, .cjs, .css.\n"
                "                  A file that ends with a sourceMappingURL comment is mapped\n"
                "                  through its own map, to the original sources; a map that\n"
                "                  cannot be used gets a warning, and the file maps to itself\n"
                "  --source-map=inline\n"
                "                  the same map, as a data: URL in the bundle's last line; no\n"
                "                  bundle.js.map is written\n"
                "  --depfile FILE  once the bundle is closed, write FILE: a make rule listing\n"
                "  --depfile=FILE  the directory, every bundled file and every map file read,\n"
                "                  for make and ninja\n"
                "  --watch         bundle, then bundle again whenever a matching file changes,\n"
                "                  until SIGINT or SIGTERM; one summary line per build\n"
                "  --quiet         no \"bundling file\" line per file; failures are still\n"
                "                  reported, and --watch still prints its summary lines\n"
                "  --help          show this help and exit\n"
                "  --version       show the version and exit\n"
                "  --              end the options; what follows is taken as it stands\n"
                "\n"
                "Exit status: 0 when every selected file was bundled and every file written,\n"
                "1 otherwise (each failure is reported on standard error).\n",
                name);
}

void print_version() { std::printf("mervolt %s\n", MERVOLT_VERSION); }
