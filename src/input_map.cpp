// Reading, parsing and checking one source's own map.
#include "input_map.hpp"

#include "fd_io.hpp"
#include "map_text.hpp"
#include "map_url.hpp"
#include "platform.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// Parse errors come back as values: JSON_NOEXCEPTION is defined for every
// target (CMakeLists.txt).
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// ---- The schema: the members of a map that are read ----

enum class Kind : unsigned char {
    version,  // 3, as a number; any other value, or none, is not version 3
    sections, // an array or object here makes an index map
    text,     // a string
    strings,  // an array of strings
    indices,  // an array of non-negative integers
};

struct Member {
    std::string_view key;
    Kind kind;
    bool nullable;   // may be null, as if it were not there
    bool null_items; // its items may be null
};

// Indices into `schema`, and into what is read of each.
enum Slot : unsigned char {
    version,
    sections,
    source_root,
    sources,
    contents,
    names,
    mappings,
    ignore,
    old_ignore,
    slot_count,
};

constexpr Member schema[slot_count] = {
    {"version", Kind::version, true, false},
    {"sections", Kind::sections, true, false},
    {"sourceRoot", Kind::text, true, false},
    {"sources", Kind::strings, true, true},
    {"sourcesContent", Kind::strings, true, true},
    {"names", Kind::strings, true, false},
    {"mappings", Kind::text, false, false},
    {"ignoreList", Kind::indices, true, false},
    {"x_google_ignoreList", Kind::indices, true, false},
};

// What is read of one member; a member given again replaces it.
struct Read {
    bool seen = false; // it holds a value of its kind (for the version: 3)
    std::string text;
    std::vector<std::optional<std::string>> strings;
    std::vector<std::size_t> indices;
};

// What holding an item kept from the arrays costs in memory past its bytes
// (which the limit on the text bounds already): its slot as parsed, with the
// vector's growth, and as taken over. A short item costs many times its
// text, so the text's limit alone cannot bound it.
constexpr std::size_t item_cost = 128;

// What the parser hands over, kept as it comes. Depth 1 is the map's own
// object, depth 2 an array in it; deeper values are only counted, and too
// deep stops the parse.
struct Collect {
    Read read[slot_count];
    int depth = 0;
    int slot = -1; // the member of the map's object being read; -1: one not read
    bool top_is_object = false;
    const char *bad = nullptr; // the member that holds the wrong type
    std::size_t cost = 0;      // of holding the items kept
    std::size_t cost_max = input_map_cost_max;
    bool too_costly = false;
    bool too_deep = false;
    bool syntax = false;
    std::size_t error_at = 0;
};

enum class Token : unsigned char { null, number, string, other };

// The SAX handler the parser calls, over the schema; each call returns
// whether to go on.
struct Sax {
    Collect &c;

    bool wrong() {
        c.bad = schema[c.slot].key.data();
        return false;
    }
    bool charge() {
        c.cost += item_cost;
        c.too_costly = c.cost > c.cost_max;
        return !c.too_costly;
    }

    // A value of the member itself, at depth 1.
    bool member(const Member &m, Read &r, Token t, std::uint64_t u, bool exact, std::string *s) {
        switch (m.kind) {
        case Kind::version:
            r.seen = t == Token::number ? exact && u == 3 : r.seen;
            return true;
        case Kind::sections:
            return true;
        case Kind::text:
            if (t == Token::string) {
                r.text = std::move(*s);
                r.seen = true;
                return true;
            }
            return (t == Token::null && m.nullable) || wrong();
        case Kind::strings:
        case Kind::indices:
            return t == Token::null || wrong();
        }
        return true;
    }

    // An item of the member's array, at depth 2.
    bool item(const Member &m, Read &r, Token t, std::uint64_t u, bool exact, std::string *s) {
        if (m.kind == Kind::strings && t == Token::string) {
            r.strings.emplace_back(std::move(*s));
        } else if (m.kind == Kind::strings && t == Token::null && m.null_items) {
            r.strings.emplace_back();
        } else if (m.kind == Kind::indices && t == Token::number && exact) {
            r.indices.push_back(u);
        } else {
            return m.kind == Kind::sections || wrong();
        }
        return charge();
    }

    bool value(Token t, std::uint64_t u = 0, bool exact = false, std::string *s = nullptr) {
        if (c.slot < 0 || c.depth == 0 || c.depth > 2) {
            return true; // a map that is not an object is told apart at the end
        }
        const Member &m = schema[c.slot];
        Read &r = c.read[c.slot];
        return c.depth == 1 ? member(m, r, t, u, exact, s) : item(m, r, t, u, exact, s);
    }

    bool open(bool object) {
        if (++c.depth > input_map_depth) {
            c.too_deep = true;
            return false;
        }
        if (c.depth == 1) {
            c.top_is_object = object;
        }
        if (c.depth == 1 || c.slot < 0 || c.depth > 3) {
            return true;
        }
        const Kind kind = schema[c.slot].kind;
        const bool array = (kind == Kind::strings || kind == Kind::indices) && !object;
        if (c.depth == 2 && (kind == Kind::sections || array)) {
            c.read[c.slot].seen = true;
            return true;
        }
        return kind == Kind::sections || wrong();
    }

    bool null() { return value(Token::null); }
    bool boolean(bool /*value*/) { return value(Token::other); }
    bool number_integer(json::number_integer_t v) {
        return value(Token::number, static_cast<std::uint64_t>(v), v >= 0);
    }
    bool number_unsigned(json::number_unsigned_t v) { return value(Token::number, v, true); }
    bool number_float(json::number_float_t /*v*/, const json::string_t & /*text*/) {
        return value(Token::number);
    }
    bool string(json::string_t &s) { return value(Token::string, 0, false, &s); }
    bool binary(json::binary_t & /*value*/) { return value(Token::other); }
    bool start_object(std::size_t /*elements*/) { return open(true); }
    bool start_array(std::size_t /*elements*/) { return open(false); }
    bool end_object() {
        --c.depth;
        return true;
    }
    bool end_array() {
        --c.depth;
        return true;
    }
    bool key(const json::string_t &k) {
        if (c.depth == 1) {
            const auto at = std::find_if(std::begin(schema), std::end(schema),
                                         [&k](const Member &m) { return m.key == k; });
            c.slot = at == std::end(schema) ? -1 : static_cast<int>(at - std::begin(schema));
            if (c.slot >= 0) {
                c.read[c.slot] = Read{};
            }
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string & /*last_token*/,
                     const nlohmann::detail::exception & /*ex*/) {
        c.syntax = true;
        c.error_at = position;
        return false;
    }
};

constexpr const char *too_costly_cause =
    "its arrays would take more memory than the limit for a map";

// Why what the parser collected is not a map that can be used; empty when
// it is one.
std::string collected_cause(const Collect &c, bool parsed) {
    if (c.too_deep) {
        return "nested deeper than " + std::to_string(input_map_depth) + " levels";
    }
    if (c.too_costly) {
        return too_costly_cause;
    }
    if (c.syntax || (!parsed && c.bad == nullptr)) {
        return "not JSON (at byte " + std::to_string(c.error_at) + ")";
    }
    if (!c.top_is_object) {
        return "not a source map (not a JSON object)";
    }
    if (c.read[sections].seen) {
        return "an index map (sections) is not read";
    }
    if (!c.read[version].seen) {
        return "not version 3";
    }
    if (c.bad != nullptr) {
        return std::string(c.bad) + " has the wrong type";
    }
    if (!c.read[sources].seen || !c.read[mappings].seen) {
        return c.read[sources].seen ? "no mappings" : "no sources";
    }
    return {};
}

// ---- From what was read to an InputMap ----

// Resolves the sources and escapes the names into `out`, counting what they
// hold into `cost`; false once that passes `cost_max`. Each is sized first
// and kept only when all fit, so a map whose sourceRoot would multiply into
// gigabytes is refused having held one source at a time. False with `nul`
// set where a source's path holds a NUL byte.
bool take_items(const MapPlace &place, std::string_view map_dir, const Collect &c,
                std::size_t cost_max, std::size_t &cost, InputMap &out, bool &nul) {
    const std::string_view root = c.read[source_root].text;
    const auto &srcs = c.read[sources].strings;
    const auto &nms = c.read[names].strings;
    std::string one;
    DirCache cache;
    std::size_t need = cost;
    for (const std::optional<std::string> &src : srcs) {
        nul = !source_url(place, cache, map_dir, root, src ? *src : std::string(), one);
        need += one.size();
        if (nul || need > cost_max) {
            return false;
        }
    }
    for (const std::optional<std::string> &name : nms) {
        one.clear();
        json_escape(one, *name);
        need += one.size();
        if (need > cost_max) {
            return false;
        }
    }
    cost = need;
    out.sources.resize(srcs.size());
    for (std::size_t i = 0; i < srcs.size(); ++i) {
        (void)source_url(place, cache, map_dir, root, srcs[i] ? *srcs[i] : "", out.sources[i]);
    }
    out.names.resize(nms.size());
    for (std::size_t i = 0; i < nms.size(); ++i) {
        json_escape(out.names[i], *nms[i]);
    }
    return true;
}

// The contents, the ignore list and the mappings, past the sources.
void take_rest(Collect &c, InputMap &out) {
    out.contents = std::move(c.read[contents].strings);
    out.contents.resize(out.sources.size());
    // An index past the sources says nothing about them: it is left out.
    for (const std::size_t i : c.read[c.read[ignore].seen ? ignore : old_ignore].indices) {
        if (i < out.sources.size()) {
            out.ignore.push_back(i);
        }
    }
    out.mappings = std::move(c.read[mappings].text);
}

bool fail(std::string &why, std::string_view where, const std::string &cause) {
    why.assign(where);
    why += ": ";
    why += cause;
    return false;
}

bool in_range(std::int64_t v, std::size_t n) { return v >= 0 && static_cast<std::size_t>(v) < n; }

// Adds one segment to the state `s`; null, or the cause where it points
// outside the map.
const char *take_segment(const InputMap &m, const Segment &seg, MapState &s, std::int64_t &column) {
    column += seg.v[0];
    if (column < 0 || column > vlq_max) {
        return "a segment has a negative column";
    }
    if (seg.fields >= 4) {
        s.source += seg.v[1];
        s.line += seg.v[2];
        s.column += seg.v[3];
        if (!in_range(s.source, m.sources.size())) {
            return "a segment points outside sources";
        }
        if (s.line < 0 || s.column < 0 || s.line > vlq_max || s.column > vlq_max) {
            return "a segment points before its original's start";
        }
    }
    if (seg.fields == 5) {
        s.name += seg.v[4];
        if (!in_range(s.name, m.names.size())) {
            return "a segment points outside names";
        }
    }
    return nullptr;
}

// Decodes every segment, checking each against the sources and names, and
// finds where the source's own lines end: after its last line feed when it
// ends with one (the line after that is the bundle's, not the source's).
bool check_mappings(InputMap &m, std::size_t lfs, bool ends_lf, std::string_view where,
                    std::string &why) {
    const char *begin = m.mappings.data();
    const char *p = begin;
    const char *end = p + m.mappings.size();
    MapState s;
    std::int64_t column = 0;
    std::size_t line = 0;
    const std::size_t cut_at = ends_lf && lfs > 0 ? lfs : lfs + 1; // the ';' that ends them
    m.kept = m.mappings.size();
    m.semicolons = std::min(cut_at - 1, static_cast<std::size_t>(std::count(p, end, ';')));
    bool cut = false;
    while (p < end) {
        if (*p == ';' || *p == ',') {
            if (*p == ';' && ++line == cut_at && !cut) {
                cut = true; // the rest is checked, but dropped
                m.kept = static_cast<std::size_t>(p - begin);
                m.end = s;
            }
            column = *p == ';' ? 0 : column;
            ++p;
            continue;
        }
        Segment seg;
        if (!read_segment(p, end, seg)) {
            return fail(why, where, "bad VLQ in mappings");
        }
        if (const char *cause = take_segment(m, seg, s, column)) {
            return fail(why, where, cause);
        }
        m.sourced = m.sourced || (!cut && seg.fields >= 4);
        m.named = m.named || (!cut && seg.fields == 5);
    }
    if (!cut) {
        m.end = s;
    }
    return true;
}

// Parses the map text into `out`: `where` places the originals and `shown`
// names the map in a message. Its items may cost `cost_max`; past that it is
// unusable when that is the limit for any map, else deferred.
LinkState parse_map(std::string_view json_text, std::string_view where, std::string_view shown,
                    const MapPlace &place, std::size_t lfs, bool ends_lf, std::size_t cost_max,
                    InputMap &out, std::string &why, std::size_t &cost) {
    const LinkState over =
        cost_max < input_map_cost_max ? LinkState::deferred : LinkState::unusable;
    Collect c;
    c.cost_max = cost_max;
    Sax sax{c};
    const bool parsed = json::sax_parse(json_text.begin(), json_text.end(), &sax,
                                        nlohmann::json::input_format_t::json, true, false);
    cost = c.cost;
    if (c.too_costly && over == LinkState::deferred) {
        (void)fail(why, shown, too_costly_cause);
        return over;
    }
    const std::string cause = collected_cause(c, parsed);
    if (!cause.empty()) {
        (void)fail(why, shown, cause);
        return LinkState::unusable;
    }
    out = InputMap{};
    bool nul = false;
    if (!take_items(place, where.substr(0, where.rfind('/') + 1), c, cost_max, cost, out, nul)) {
        out = InputMap{};
        (void)fail(why, shown, nul ? "a source's path holds a NUL byte" : too_costly_cause);
        return nul ? LinkState::unusable : over;
    }
    take_rest(c, out);
    return check_mappings(out, lfs, ends_lf, shown, why) ? LinkState::usable : LinkState::unusable;
}

} // namespace

bool parse_input_map(std::string_view json_text, std::string_view where, const MapPlace &place,
                     std::size_t lfs, bool ends_lf, InputMap &out, std::string &why,
                     std::size_t cost_max) {
    std::size_t cost = 0;
    return parse_map(json_text, where, where, place, lfs, ends_lf,
                     std::min(cost_max, input_map_cost_max), out, why, cost) == LinkState::usable;
}

namespace {

// Reads the map file at `path` into `text`; false with `r` set to what came
// of it instead (unusable, or deferred past `max_now` bytes).
bool read_map_file(const std::string &path, std::string_view url, std::size_t max_now, LinkedMap &r,
                   std::string &text) {
    // Non-blocking, so that a FIFO named by a link cannot stall the build.
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    r.state = LinkState::unusable;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        return fail(r.why, path, error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(r.why, path, "not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > input_map_max) {
        return fail(r.why, path, "larger than the limit for a map");
    }
    if (size > max_now) {
        r.state = LinkState::deferred;
        r.url.assign(url);
        return false;
    }
    r.read_path = path;
    if (read_all(fd.fd, input_map_max, text) != 0) {
        return fail(r.why, path,
                    errno == EFBIG ? "larger than the limit for a map" : error_text(errno));
    }
    return true;
}

} // namespace

LinkedMap load_linked_map(const MapPlace &place, std::string_view joined, std::string_view url,
                          std::size_t lfs, bool ends_lf, std::size_t max_now) {
    LinkedMap r;
    std::string scratch;
    const std::string_view at = system_form(joined, scratch); // the map's URLs, to be resolved
    MapUrl target = map_url(url, at, input_map_max);
    if (target.kind == MapUrlKind::refused) {
        r.state = LinkState::unusable;
        (void)fail(r.why, link_named(url), target.text);
        return r;
    }
    std::string text;
    std::string_view where = at; // an inline map lies where its source does
    const bool data = target.kind == MapUrlKind::data;
    if (data) {
        text = std::move(target.text);
    } else {
        r.sought_path = target.text;
        if (!read_map_file(r.sought_path, url, max_now, r, text)) {
            return r;
        }
        where = r.sought_path;
    }
    // What the items may cost beside the text that is held already.
    const std::size_t room = max_now > text.size() ? max_now - text.size() : 0;
    std::size_t cost = 0;
    r.state = parse_map(text, where, data ? "data URL" : where, place, lfs, ends_lf,
                        std::min(room, input_map_cost_max), r.map, r.why, cost);
    if (r.state == LinkState::usable) {
        r.held = text.size() + cost;
    } else if (r.state == LinkState::unusable) {
        r.map = InputMap{};
    } else {
        r.url.assign(url);
        r.read_path.clear(); // read again, and listed, by whoever takes it
        r.why.clear();
    }
    return r;
}

LinkedMap map_read_ahead(MapsAhead &ahead, std::string_view dir, std::string_view path,
                         std::string_view text) {
    // Each map at most this large, and all held at once at most the budget,
    // so that memory does not follow how far the readers run ahead.
    constexpr std::size_t map_max = std::size_t{1} << 20;
    constexpr std::size_t budget = std::size_t{8} << 20;
    const std::string url = find_link(text);
    if (url.empty()) {
        LinkedMap none;
        none.state = LinkState::none;
        return none;
    }
    const std::size_t held = ahead.held.load(std::memory_order_relaxed);
    const std::size_t room = held >= budget ? 0 : budget - held;
    const auto lfs = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    std::string joined(dir);
    joined += path;
    LinkedMap r = load_linked_map(ahead.place, joined, url, lfs, text.back() == '\n',
                                  std::min(room, map_max));
    ahead.held.fetch_add(r.held, std::memory_order_relaxed);
    return r;
}
