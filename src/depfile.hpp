// The depfile: one make rule naming what a bundle was made from, escaped so
// that GNU make and ninja both read every name back as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether make and ninja both read `path` back from a depfile. When they do
// not, says so on standard error, naming `depfile` and `path`.
bool depfile_path_ok(const char *depfile, std::string_view path);

// depfile_path_ok for the names known before a build: the bundle, and the
// source directory as the rule names it.
bool depfile_inputs_ok(const char *depfile, const char *bundle, const char *source_dir);

// The rule: `bundle`, ":", each of `dirs` (the source directory first) less
// its trailing slashes (adding or removing a file changes a directory's
// modification time), then every path of `files` and of `maps`; then an
// empty rule for each of those but the source directory, so that make does
// not stop at a removed file or directory. Returns false, after
// depfile_path_ok's message, when a name cannot be written.
bool depfile_text(const char *depfile, const char *bundle, const std::vector<std::string> &dirs,
                  const std::vector<std::string> &files, const std::vector<std::string> &maps,
                  std::string &out);

// Replaces `depfile` whole with `text`: written under a temporary name in the
// same directory (made if missing), then renamed over it. Returns 0, or -1
// after "[mervolt] cannot write depfile PATH: CAUSE" on standard error.
int depfile_replace(const char *depfile, const std::string &text);

// depfile_text, then depfile_replace.
int depfile_write(const char *depfile, const char *bundle, const std::vector<std::string> &dirs,
                  const std::vector<std::string> &files, const std::vector<std::string> &maps);
