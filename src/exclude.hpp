// The pattern language of --exclude, --exclude-from, --first and --last:
// each pattern is one line of a .gitignore, read and matched as git reads
// and matches it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How a pattern is matched, where a plain comparison does: git's own shortcuts.
enum class GlobKind : unsigned char {
    literal, // no wildcard: the text equals it
    suffix,  // "*" and no other wildcard, matched against a name: the name ends in it
    depth,   // "**/" and no other wildcard: the path is the rest, or ends in "/" and it
    glob,    // anything else
};

struct ExcludePattern {
    std::string glob;    // without its "!", one trailing "/" and one leading "/"
    std::string given;   // as given on the command line; empty for a file's line
    std::size_t literal; // the bytes of `glob` before its first wildcard
    GlobKind kind;
    bool anchored; // a "/" before its end: matched against the whole path
    bool dir_only; // a trailing "/": matches directories only
    bool negative; // a leading "!": brings back what an earlier pattern left out
};

// `line` as one line of a .gitignore is read: trailing spaces dropped unless
// escaped by "\", then with `negatable` a leading "!" read as such (for
// --first and --last it is a plain byte). Comments are the file reader's
// business. A pattern left empty matches nothing.
ExcludePattern pattern_parse(std::string_view line, bool negatable);

// Whether `p` matches the entry at `path` (below the source directory),
// whose last component is `name`, both zero-terminated; `is_dir` when it is
// a directory, and not a link to one. `*`, `?` and `[...]` never match a
// "/"; "**" as gitignore(5) reads it.
bool pattern_matches(const ExcludePattern &p, std::string_view path, std::string_view name,
                     bool is_dir);

inline constexpr std::size_t no_pattern = static_cast<std::size_t>(-1);

// The last of `patterns` that matches the entry, which decides it, or
// no_pattern.
std::size_t last_match(const std::vector<ExcludePattern> &patterns, std::string_view path,
                       std::string_view name, bool is_dir);

// Whether any pattern needs the whole path, or knowing that an entry is a
// directory: where none does, neither is worth finding out.
bool patterns_anchored(const std::vector<ExcludePattern> &patterns);
bool patterns_dirs_only(const std::vector<ExcludePattern> &patterns);

// The lines of a .gitignore held in `text`, in order, as patterns: blank
// lines and those starting with "#" are skipped ("\#" escapes it), a line
// may end in CR LF, and a UTF-8 byte order mark before the first is dropped.
void patterns_from_text(std::string_view text, std::vector<ExcludePattern> &out);

// The most an exclude file may hold: a .gitignore is small.
inline constexpr std::size_t exclude_file_max = std::size_t{1} << 20;

// Reads the file at `path` into `text`, whole. Returns 0; -1 with errno set
// when it cannot be read, or with EFBIG when it holds more than
// exclude_file_max bytes.
int exclude_file_read(const char *path, std::string &text);
