// --first and --last: a group for each pattern, found once per directory
// for the directories and once per entry for its own name, then the entries
// moved into their groups by counting, which keeps each group's order. An
// anchored pattern whose literal start the directory's path already rules
// out is not asked of its entries, so that their paths need not be made.
#include "order.hpp"

#include "walk.hpp"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <string_view>

namespace {

// What the patterns are to the entries of one directory.
struct DirOrder {
    std::size_t group; // the first pattern that takes the directory, or order.size()
    bool anchored;     // some anchored pattern may match an entry here
};

// Whether the path of an entry of the directory `dir` may start as the
// anchored pattern `p` does.
bool may_start(const ExcludePattern &p, std::string_view dir) {
    const std::size_t n = std::min(p.literal, dir.size());
    return dir.compare(0, n, p.glob, 0, n) == 0;
}

// The first of `order` before `end` that matches the entry, or `end`.
std::size_t first_match(const std::vector<ExcludePattern> &order, std::size_t end,
                        std::string_view path, std::string_view name, bool is_dir) {
    for (std::size_t i = 0; i < end; ++i) {
        if (pattern_matches(order[i], path, name, is_dir)) {
            return i;
        }
    }
    return end;
}

DirOrder dir_order(const std::vector<ExcludePattern> &order, const std::string &dir) {
    std::string path;
    std::string name;
    DirOrder out{order.size(), false};
    for (std::size_t from = 0, slash = 0; (slash = dir.find('/', from)) != std::string::npos;
         from = slash + 1) {
        path.assign(dir, 0, slash);
        name.assign(dir, from, slash - from);
        out.group = first_match(order, out.group, path, name, true);
    }
    for (std::size_t i = 0; i < out.group; ++i) {
        out.anchored = out.anchored || (order[i].anchored && may_start(order[i], dir));
    }
    return out;
}

// The group of the entry `e`, as `dirs` tells of its directory.
std::size_t entry_group(const std::vector<ExcludePattern> &order, const DirOrder &dir,
                        const Listing &listing, const ListedEntry &e, std::string &scratch) {
    if (e.type == dir_failed) {
        return dir.group;
    }
    const std::string_view name = entry_name(listing, e);
    const std::string_view path = dir.anchored ? entry_path(listing, e, scratch) : name;
    const bool is_dir = e.type == DT_DIR;
    for (std::size_t i = 0; i < dir.group; ++i) {
        if ((dir.anchored || !order[i].anchored) && pattern_matches(order[i], path, name, is_dir)) {
            return i;
        }
    }
    return dir.group;
}

} // namespace

void order_listing(const std::vector<ExcludePattern> &order, std::size_t first_count,
                   Listing &listing) {
    std::vector<DirOrder> dirs(listing.dirs.size());
    std::transform(listing.dirs.begin(), listing.dirs.end(), dirs.begin(),
                   [&order](const ListedDir &d) { return dir_order(order, d.path); });
    // The group of pattern i is i for --first's, i + 1 for --last's; those
    // no pattern takes are group first_count.
    std::vector<std::size_t> group(listing.entries.size());
    std::vector<std::size_t> count(order.size() + 2, 0);
    std::string scratch;
    for (std::size_t k = 0; k < listing.entries.size(); ++k) {
        const ListedEntry &e = listing.entries[k];
        const std::size_t i = entry_group(order, dirs[e.dir], listing, e, scratch);
        group[k] = i == order.size() ? first_count : i < first_count ? i : i + 1;
        ++count[group[k] + 1];
    }
    for (std::size_t g = 1; g < count.size(); ++g) {
        count[g] += count[g - 1];
    }
    std::vector<ListedEntry> sorted(listing.entries.size());
    for (std::size_t k = 0; k < listing.entries.size(); ++k) {
        sorted[count[group[k]]++] = listing.entries[k];
    }
    listing.entries = std::move(sorted);
}
