// --first and --last: a group for each pattern, found once per directory
// for the directories and once per entry for its own name, then the entries
// moved into their groups by counting, which keeps each group's order.
#include "order.hpp"

#include "walk.hpp"

#include <dirent.h>
#include <string>

namespace {

// The first of `order` before `end` that matches the entry, or `end`.
std::size_t first_match(const std::vector<ExcludePattern> &order, std::size_t end, const char *path,
                        const char *name, bool is_dir) {
    for (std::size_t i = 0; i < end; ++i) {
        if (pattern_matches(order[i], path, name, is_dir)) {
            return i;
        }
    }
    return end;
}

// For each directory of the listing, the first pattern that matches it or a
// directory above it, or order.size().
std::vector<std::size_t> dir_groups(const std::vector<ExcludePattern> &order,
                                    const Listing &listing) {
    std::vector<std::size_t> groups(listing.dirs.size(), order.size());
    std::string path;
    std::string name;
    for (std::size_t d = 0; d < listing.dirs.size(); ++d) {
        const std::string &dir = listing.dirs[d].path; // "" or ending in "/"
        std::size_t best = order.size();
        for (std::size_t from = 0, slash = 0; (slash = dir.find('/', from)) != std::string::npos;
             from = slash + 1) {
            path.assign(dir, 0, slash);
            name.assign(dir, from, slash - from);
            best = first_match(order, best, path.c_str(), name.c_str(), true);
        }
        groups[d] = best;
    }
    return groups;
}

} // namespace

void order_listing(const std::vector<ExcludePattern> &order, std::size_t first_count,
                   Listing &listing) {
    const std::vector<std::size_t> dirs = dir_groups(order, listing);
    // The group of pattern i is i for --first's, i + 1 for --last's; those
    // no pattern takes are group first_count.
    const auto group_of = [first_count](std::size_t i) { return i < first_count ? i : i + 1; };
    const bool anchored = patterns_anchored(order);
    std::vector<std::size_t> group(listing.entries.size());
    std::vector<std::size_t> count(order.size() + 2, 0);
    std::string scratch;
    for (std::size_t k = 0; k < listing.entries.size(); ++k) {
        const ListedEntry &e = listing.entries[k];
        std::size_t best = dirs[e.dir];
        if (e.type != dir_failed) {
            const char *name = entry_name(listing, e).data();
            const char *path = anchored ? entry_path(listing, e, scratch).data() : name;
            best = first_match(order, best, path, name, e.type == DT_DIR);
        }
        group[k] = best == order.size() ? first_count : group_of(best);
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
