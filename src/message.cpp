#include "message.hpp"

#include "platform.hpp"

#include <cstdio>
#include <unistd.h>

void report_error(const char *what, std::string_view path, int err) {
    report_cause(what, path, error_text(err));
}

std::string message_line(const char *what, std::string_view path, const char *cause) {
    std::string line = "[mervolt] ";
    line.append(what).append(" ").append(path).append(": ").append(cause).append("\n");
    return line;
}

void report_cause(const char *what, std::string_view path, const char *cause) {
    const std::string line = message_line(what, path, cause);
    // A message that cannot be written has nowhere else to go.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void exit_out_of_memory() {
    // Nothing here may allocate: a plain write, then an exit that runs no
    // handlers of the library's.
    static constexpr char line[] = "[mervolt] out of memory\n";
    const ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
    (void)written; // nowhere else to say it
    _exit(1);
}
