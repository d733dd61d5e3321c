#include "message.hpp"

#include <cstdio>
#include <cstring>

void report_error(const char *what, std::string_view path, int err) {
    report_cause(what, path, std::strerror(err));
}

void report_cause(const char *what, std::string_view path, const char *cause) {
    // A message that cannot be written has nowhere else to go.
    (void)std::fprintf(stderr, "[mervolt] %s %.*s: %s\n", what, static_cast<int>(path.size()),
                       path.data(), cause);
}
