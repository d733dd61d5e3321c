// URLs and paths, each question answered once: a URL's scheme, percent
// decoding and escaping, what a file: or a data: URL holds, paths made
// normal lexically, and the URL of a file from the bundle's map. What a
// source's link names, and what a map's source names, are both read here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Where the bundle's map lies, to write the files it names relative to it.
struct MapPlace {
    std::string cwd;
    std::vector<std::string> map_dir; // absolute and lexically normal
};

// The scheme `url` starts with ("" for none), as written.
std::string_view url_scheme(std::string_view url);

// Whether the scheme of `url` is `scheme` (given in lower case), in any case.
bool scheme_is(std::string_view url, std::string_view scheme);

// Appends `s` with each "%XX" decoded; false on a "%" without two hex digits.
bool percent_decode(std::string_view s, std::string &out);

// Appends `s` as one segment of a URL path, `%XX` for the bytes a URL
// cannot take as they are.
void url_escape(std::string &out, std::string_view s);

// The components of `path`, taken from `cwd` when relative, with "." and
// ".." resolved lexically.
void absolute_parts(const std::string &cwd, std::string_view path, std::vector<std::string> &parts);

// The current directory; 0, or -1 with errno set.
int current_dir(std::string &out);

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
