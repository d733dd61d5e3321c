#include "mervolt.hpp"
#include "options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// What was printed for --help or --version must have reached its reader.
int stdout_flushed() {
    if (std::fflush(stdout) != 0) {
        (void)std::fprintf(stderr, "[mervolt] cannot write standard output: %s\n",
                           std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    switch (parse_options(argc, argv, opt)) {
    case Action::usage:
        print_usage(program_name(argc, argv));
        return 1;
    case Action::help:
        print_help(program_name(argc, argv));
        return stdout_flushed();
    case Action::version:
        print_version();
        return stdout_flushed();
    case Action::build:
        break;
    }
    return bundle_js(opt.bundle, opt.source_dir, opt.extension);
}
