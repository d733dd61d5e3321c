// The form every failure takes on standard error, whoever reports it:
// "[mervolt] WHAT PATH: CAUSE", one line, written in one call.
#pragma once

#include <string_view>

// CAUSE is strerror(err).
void report_error(const char *what, std::string_view path, int err);

// CAUSE is `cause` as it stands.
void report_cause(const char *what, std::string_view path, const char *cause);
