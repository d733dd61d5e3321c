// A source's link to its own map, and URLs and paths, each question
// answered once. The link is the comment on the source's last line that is
// not blank, one of "//# sourceMappingURL=URL", "//@ sourceMappingURL=URL"
// or "/*# sourceMappingURL=URL */", white space around it; the line is found
// one way, as the bytes come, for a reader's whole text and for the writer's
// stream alike. Then what the URL names (a file: or a data: URL, or a path),
// percent decoding and escaping, paths made normal lexically, and the URL of
// a file, or of a map's source, from the bundle's map.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The last line with anything but white space on it, kept across as many
// calls as a source's bytes come in. Only a line that can still be a link is
// held, and at most `max` bytes of it, so a long minified line costs nothing.
struct LinkTail {
    std::size_t max = 0; // the longest line held
    std::string line;    // the current line, while it can be a link
    std::string last;    // the last complete line that is not blank, if it can be a link
    // The first bytes of a line that could be a link, dropped for its
    // length alone, to tell what it was; of the current line and the last.
    std::string head;
    std::string last_head;
    bool blank = true; // nothing but white space on the current line so far
    bool held = true;  // `line` holds all of the current line
};

void link_tail_feed(LinkTail &t, const char *p, std::size_t n);

// Empties `t` for the next source, keeping its limit and its buffers.
void link_tail_reset(LinkTail &t);

// The URL the source ends with, for all the bytes fed; empty when there is
// none, or when its line was over `max` (then `too_long` is set).
std::string_view link_tail_url(LinkTail &t, bool &too_long);

// After link_tail_url set `too_long`: why that link is not read, as
// "WHERE: CAUSE", naming a data URL as such and any other by its start.
std::string link_tail_too_long(const LinkTail &t);

// The URL that the whole of `text` ends with, as a tail fed it would give.
std::string find_link(std::string_view text);

// How a message names the link `url`: a data URL as such, any other by its
// start.
std::string link_named(std::string_view url);

// Where the bundle's map lies, to write the files it names relative to it.
struct MapPlace {
    std::string cwd;
    std::vector<std::string> map_dir; // absolute and lexically normal
};

// Appends `s` as one segment of a URL path, `%XX` for the bytes a URL
// cannot take as they are.
void url_escape(std::string &out, std::string_view s);

// The components of `path`, taken from `cwd` when relative, with "." and
// ".." resolved lexically.
void absolute_parts(const std::string &cwd, std::string_view path, std::vector<std::string> &parts);

// The last directory placed and its URL path from the bundle's map: the
// files of one directory mostly come together.
struct DirCache {
    std::string dir;
    std::string rel;
    bool set = false;
};

// Sets `out` to the URL of the file at `path` (relative to the working
// directory, or absolute) from the bundle's map, escaped for a URL, so that
// nothing is left to escape for JSON.
void file_url(const MapPlace &place, DirCache &cache, std::string_view path, std::string &out);

// A map's source `src` as the bundle's map names it, in `out` (JSON-ready):
// resolved through the map's `root` (its sourceRoot) and its directory
// `map_dir` (ending in "/", or empty), a file: URL on this host made its
// path, then the file's URL; a URL of another kind as it stands. A name that
// is no valid percent-encoding ("100%.ts") is a path as it stands. False for
// a path that holds a NUL byte.
bool source_url(const MapPlace &place, DirCache &cache, std::string_view map_dir,
                std::string_view root, std::string_view src, std::string &out);

enum class MapUrlKind {
    file,    // `text` is the path to read
    data,    // `text` is the map's JSON
    refused, // `text` says why the URL is not read
};

struct MapUrl {
    MapUrlKind kind;
    std::string text;
};

// What the link `url` names, for the source at path `joined`: a relative
// URL, percent-decoded and without its query or fragment, resolved
// lexically against the source's directory; a file: URL's path; or a
// data:application/json URL's bytes, base64 or percent-encoded, at most
// `max` of them. http:, https:, "//host/..." and any other scheme are
// refused.
MapUrl map_url(std::string_view url, std::string_view joined, std::size_t max);
