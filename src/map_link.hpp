// A source's link to its own map: the comment on its last line that is not
// blank, one of "//# sourceMappingURL=URL", "//@ sourceMappingURL=URL" or
// "/*# sourceMappingURL=URL */", white space around it. The line is found
// one way, as the bytes come, for a reader's whole text and for the writer's
// stream alike. What the URL names is map_url's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
