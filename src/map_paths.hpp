// Where a map finds its sources: paths made absolute and normal lexically,
// as a URL resolver reads them, and the URL path from the map's directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Appends `s` as one segment of a URL path, `%XX` for the bytes a URL
// cannot take as they are.
void url_escape(std::string &out, std::string_view s);

// The components of `path`, taken from `cwd` when relative, with "." and
// ".." resolved lexically.
void absolute_parts(const std::string &cwd, std::string_view path, std::vector<std::string> &parts);

// The URL path from the directory `map_dir` (absolute components) to
// directory `dir`, ending in "/" unless it is the map's own.
std::string relative_dir(const std::string &cwd, const std::vector<std::string> &map_dir,
                         std::string_view dir);

// The current directory; 0, or -1 with errno set.
int current_dir(std::string &out);
