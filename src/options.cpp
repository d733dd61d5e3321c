#include "options.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#ifndef MERVOLT_VERSION
#error "MERVOLT_VERSION is set by CMakeLists.txt from the project version"
#endif

namespace {

bool starts_with(const char *arg, std::string_view prefix) {
    return std::string_view(arg).substr(0, prefix.size()) == prefix;
}

// For an option with a value, spelt "--NAME VALUE" or "--NAME=VALUE": how
// many arguments argv[i] takes up (0 when it is not `option`), with `value`
// nullptr where none was given.
int take_valued(int argc, char **argv, int i, std::string_view option, const char *&value) {
    const std::string_view arg(argv[i]);
    value = nullptr;
    if (arg == option) {
        value = i + 1 < argc ? argv[i + 1] : nullptr;
        return 2;
    }
    if (arg.size() <= option.size() || arg.substr(0, option.size()) != option ||
        arg[option.size()] != '=') {
        return 0;
    }
    value = argv[i] + option.size() + 1;
    return 1;
}

// Whether `pattern` leaves anything to match: a pattern of slashes alone
// names no entry.
bool pattern_given(const char *pattern) {
    return pattern != nullptr &&
           std::string_view(pattern).find_first_not_of('/') != std::string_view::npos;
}

// How many arguments the options with a value take up at argv[i]: 0 when
// argv[i] is none of them, -1 with `missing` set when its value is.
int take_option_value(int argc, char **argv, int i, Options &out, const char *&missing) {
    const char *value = nullptr;
    int used = take_valued(argc, argv, i, "--depfile", value);
    if (used > 0) {
        if (value == nullptr || value[0] == '\0') {
            missing = "[mervolt] --depfile needs a FILE\n";
            return -1;
        }
        out.depfile = value;
        return used;
    }
    used = take_valued(argc, argv, i, "--exclude", value);
    if (used > 0) {
        if (!pattern_given(value)) {
            missing = "[mervolt] --exclude needs a PATTERN\n";
            return -1;
        }
        out.exclude.push_back(value);
    }
    return used;
}

// How many arguments the option at argv[i] takes up: 0 when argv[i] is not
// an option, -1 for one without its value.
int take_option(int argc, char **argv, int i, Options &out, Action &early, const char *&missing) {
    const std::string_view arg(argv[i]);
    if (arg == "--source-map" || arg == "--source-map=inline") {
        out.source_map = true;
        out.map_inline = arg != "--source-map";
        return 1;
    }
    if (arg == "--watch" || arg == "--quiet" || arg == "--recursive") {
        bool &flag = arg == "--watch" ? out.watch : arg == "--quiet" ? out.quiet : out.recursive;
        flag = true;
        return 1;
    }
    if (arg == "--help" || arg == "--version") {
        // The first of the two that is given is the one that is done.
        if (early == Action::build) {
            early = arg == "--help" ? Action::help : Action::version;
        }
        return 1;
    }
    return take_option_value(argc, argv, i, out, missing);
}

// Whether arg is one of the options, as take_option reads them.
bool is_option(std::string_view arg) {
    for (const std::string_view valued : {"--depfile", "--exclude"}) {
        if (arg.substr(0, valued.size()) == valued &&
            (arg.size() == valued.size() || arg[valued.size()] == '=')) {
            return true;
        }
    }
    return arg == "--source-map" || arg == "--source-map=inline" || arg == "--watch" ||
           arg == "--quiet" || arg == "--recursive" || arg == "--help" || arg == "--version";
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

// The options that --help explains, and the exit status.
void print_options() {
    (void)std::fputs(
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
        "  --depfile=FILE  every directory read, every bundled file and every map file\n"
        "                  read, for make and ninja\n"
        "  --watch         bundle, then bundle again whenever a matching file changes,\n"
        "                  until SIGINT or SIGTERM; one summary line per build. A\n"
        "                  directory that disappears is waited for until it is back\n"
        "  --recursive     every directory below source_directory/ too, at any depth:\n"
        "                  files in the byte order of their paths below it (a\n"
        "                  directory sorts as its name and \"/\"), each header naming\n"
        "                  its path; links to directories are not followed\n"
        "  --exclude PATTERN\n"
        "  --exclude=PATTERN\n"
        "                  leave out what PATTERN matches, as gitignore reads it: a\n"
        "                  name at any depth, or with a \"/\" before its end a path\n"
        "                  below source_directory/; a trailing \"/\" for directories\n"
        "                  only. May be repeated\n"
        "  --quiet         no \"bundling file\" line per file; failures are still\n"
        "                  reported, and --watch still prints its summary lines\n"
        "  --help          show this help and exit\n"
        "  --version       show the version and exit\n"
        "  --              end the options; what follows is taken as it stands\n"
        "\n"
        "Exit status: 0 when every selected file was bundled and every file written,\n"
        "1 otherwise (each failure is reported on standard error).\n",
        stdout);
}

} // namespace

Action parse_options(int argc, char **argv, Options &out) {
    int i = 1;
    Action early = Action::build;
    bool ended = false;
    int used = 1;
    const char *missing = nullptr;
    while (i < argc && !ended && used > 0) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            ended = true;
        } else {
            used = take_option(argc, argv, i, out, early, missing);
            i += used > 0 ? used : 0;
        }
    }
    if (early != Action::build) {
        return early;
    }
    const bool bad = used < 0;
    if (bad) {
        (void)std::fputs(missing, stderr);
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
                "\n",
                name);
    print_options();
}

void print_version() { std::printf("mervolt %s\n", MERVOLT_VERSION); }
