// A source's link to its own map: the comment on its last line that is not
// blank. What the URL in it names is map_url's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The URL of `line` when it is, but for white space around it, one of
// "//# sourceMappingURL=URL", "//@ sourceMappingURL=URL" or
// "/*# sourceMappingURL=URL */"; empty otherwise. The URL runs to the next
// white space.
std::string_view link_url(std::string_view line);

// link_url of the last line of `text` with anything but white space on it.
std::string_view find_link(std::string_view text);

// The last line with anything but white space on it, kept across as many
// calls as a source's bytes come in. Only a line that can still be a link is
// held, and at most `max` bytes of it, so a long minified line costs nothing.
struct LinkTail {
    std::size_t max = 0;    // the longest line held
    std::string line;       // the current line, while it can be a link
    bool line_blank = true; // nothing but white space on the current line so far
    bool line_held = true;  // `line` holds all of the current line
    bool line_long = false; // dropped for its length alone
    std::string last;       // the last complete line that is not blank, if it can be a link
    bool last_is_link = false;
    bool last_long = false;
    // The first bytes of a line dropped for its length, to tell what it was.
    std::string long_head;
    std::string last_long_head;
};

void link_tail_feed(LinkTail &t, const char *p, std::size_t n);

// Empties `t` for the next source, keeping its limit and its buffers.
void link_tail_reset(LinkTail &t);

// The URL the source ends with, as find_link would give it for all the
// bytes fed; empty when there is none, or when its line was over `max`
// (then `too_long` is set).
std::string_view link_tail_url(LinkTail &t, bool &too_long);

// After link_tail_url set `too_long`: why that link is not read, as
// "WHERE: CAUSE", naming a data URL as such and any other by its start.
std::string link_tail_too_long(const LinkTail &t);
