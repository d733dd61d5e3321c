// The order of --first and --last: the listing's entries regrouped, after
// the walk, by the first pattern that takes each.
#pragma once

#include "exclude.hpp"
#include "listing.hpp"

#include <cstddef>
#include <vector>

// Puts each entry of `listing` in the group of the first of `order` that
// matches it or a directory above it; the first `first_count` patterns are
// --first's, their groups before the entries no pattern takes, the rest's
// after them. Groups stand in the patterns' order, and keep the listing's
// order within each.
void order_listing(const std::vector<ExcludePattern> &order, std::size_t first_count,
                   Listing &listing);
