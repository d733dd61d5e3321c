// The form every failure takes on standard error, whoever reports it:
// "[mervolt] WHAT PATH: CAUSE", one line, written in one call.
#pragma once

#include <string>
#include <string_view>

// The line itself, for a caller that holds it before it goes out.
std::string message_line(const char *what, std::string_view path, const char *cause);

// CAUSE is strerror(err).
void report_error(const char *what, std::string_view path, int err);

// CAUSE is `cause` as it stands.
void report_cause(const char *what, std::string_view path, const char *cause);

// Where memory runs out past every bound the inputs are held to: one line,
// "[mervolt] out of memory", and the process ends with status 1. Installed
// as the allocator's handler, so that no allocation ends the run silently;
// the temporary files have no names to leave behind.
[[noreturn]] void exit_out_of_memory();
