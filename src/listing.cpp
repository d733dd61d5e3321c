// A listed entry's path.
#include "listing.hpp"

std::string_view entry_path(const Listing &listing, const ListedEntry &e, std::string &scratch) {
    const std::string &dir = listing.dirs[e.dir].path;
    if (dir.empty()) {
        return entry_name(listing, e);
    }
    // The directory's path already ends in "/", so "lib/" and "a.js" give "lib/a.js"; assigning
    // reuses scratch's capacity between calls.
    scratch.assign(dir);
    scratch.append(entry_name(listing, e));
    return scratch;
}
