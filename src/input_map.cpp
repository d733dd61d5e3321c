// Reading, parsing and checking one source's own map.
#include "input_map.hpp"

#include "fd_io.hpp"

#include "map_text.hpp"
#include "map_url.hpp"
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

// A parse error is the parser's return value, never a throw.
#define JSON_NOEXCEPTION
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// The members of the map that are read; the others are skipped.
enum class Field {
    other,
    version,
    sections,
    source_root,
    sources,
    contents,
    names,
    mappings,
    ignore,
    old_ignore
};

Field field_of(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> known[] = {
        {"version", Field::version},
        {"sections", Field::sections},
        {"sourceRoot", Field::source_root},
        {"sources", Field::sources},
        {"sourcesContent", Field::contents},
        {"names", Field::names},
        {"mappings", Field::mappings},
        {"ignoreList", Field::ignore},
        {"x_google_ignoreList", Field::old_ignore},
    };
    for (const auto &[name, field] : known) {
        if (key == name) {
            return field;
        }
    }
    return Field::other;
}

// What the parser hands over, kept as it comes: strings of the arrays, the
// numbers of the ignore lists. Depth 1 is the map's own object, depth 2 an
// array in it; deeper values are only counted, and too deep stops the parse.
struct Collect {
    int depth = 0;
    bool top_is_object = false;
    Field field = Field::other;
    bool bad_type = false; // a member read holds the wrong type
    const char *bad_field = "";
    bool has_version = false;
    bool version_3 = false;
    bool sections = false;
    bool has_sources = false;
    bool has_mappings = false;
    std::optional<std::string> source_root;
    std::vector<std::optional<std::string>> sources;
    std::vector<std::optional<std::string>> contents;
    std::vector<std::string> names;
    std::vector<std::size_t> ignore;
    std::vector<std::size_t> old_ignore;
    bool has_ignore = false;
    std::string mappings;
    std::size_t cost = 0; // of holding the items kept, as charge() counts it
    std::size_t cost_max = input_map_cost_max;
    bool too_costly = false;
    bool too_deep = false;
    std::size_t error_at = 0;
    bool syntax = false;
};

const char *field_name(Field f) {
    switch (f) {
    case Field::version:
        return "version";
    case Field::source_root:
        return "sourceRoot";
    case Field::sources:
        return "sources";
    case Field::contents:
        return "sourcesContent";
    case Field::names:
        return "names";
    case Field::mappings:
        return "mappings";
    case Field::ignore:
        return "ignoreList";
    case Field::old_ignore:
        return "x_google_ignoreList";
    case Field::sections:
    case Field::other:
        break;
    }
    return "";
}

// What holding an item kept from the arrays costs in memory past its bytes
// (which the limit on the text bounds already): its slot as parsed, with the
// vector's growth, and as taken over. A short item costs many times its
// text, so the text's limit alone cannot bound it.
constexpr std::size_t item_cost = 128;

// The SAX handler the parser calls; each call returns whether to go on.
struct Sax {
    Collect &c;

    // Charges an item just kept; false once the map's items cost more than
    // the limit.
    bool charge() {
        c.cost += item_cost;
        c.too_costly = c.cost > c.cost_max;
        return !c.too_costly;
    }

    bool wrong() {
        c.bad_type = true;
        c.bad_field = field_name(c.field);
        return false;
    }
    // A value directly in the map's object (depth 1) or in an array there (2).
    bool member_value() const { return c.depth == 1; }
    bool item_value() const { return c.depth == 2; }

    bool scalar(bool is_null) {
        if (c.depth == 0) {
            return true; // a map that is not an object, told apart at the end
        }
        if (member_value()) {
            switch (c.field) {
            case Field::version:
            case Field::other:
            case Field::sections:
                return true;
            case Field::source_root:
                return is_null || wrong();
            case Field::sources:
            case Field::contents:
            case Field::names:
            case Field::ignore:
            case Field::old_ignore:
            case Field::mappings:
                return (is_null && c.field != Field::mappings) || wrong();
            }
        }
        if (item_value()) {
            switch (c.field) {
            case Field::sources:
                c.sources.emplace_back();
                return (is_null || wrong()) && charge();
            case Field::contents:
                c.contents.emplace_back();
                return (is_null || wrong()) && charge();
            case Field::other:
            case Field::sections:
                return true;
            default:
                return wrong();
            }
        }
        return true;
    }

    bool null() { return scalar(true); }
    bool boolean(bool /*value*/) { return scalar(false); }
    bool number(std::uint64_t u, bool exact) {
        if (member_value() && c.field == Field::version) {
            c.has_version = true;
            c.version_3 = exact && u == 3;
            return true;
        }
        if (item_value() && (c.field == Field::ignore || c.field == Field::old_ignore)) {
            if (!exact) {
                return wrong();
            }
            (c.field == Field::ignore ? c.ignore : c.old_ignore).push_back(u);
            return charge();
        }
        return scalar(false);
    }
    bool number_integer(json::number_integer_t v) {
        return v >= 0 ? number(static_cast<std::uint64_t>(v), true) : number(0, false);
    }
    bool number_unsigned(json::number_unsigned_t v) { return number(v, true); }
    bool number_float(json::number_float_t v, const json::string_t & /*text*/) {
        const bool whole =
            v >= 0 && v < 1e15 && static_cast<double>(static_cast<std::uint64_t>(v)) == v;
        return number(whole ? static_cast<std::uint64_t>(v) : 0, false);
    }
    bool binary(json::binary_t & /*value*/) { return scalar(false); }

    bool string(json::string_t &s) {
        if (member_value()) {
            switch (c.field) {
            case Field::source_root:
                c.source_root = std::move(s);
                return true;
            case Field::mappings:
                c.has_mappings = true;
                c.mappings = std::move(s);
                return true;
            case Field::version:
                c.has_version = true;
                return true;
            case Field::other:
            case Field::sections:
                return true;
            default:
                return wrong();
            }
        }
        if (item_value()) {
            switch (c.field) {
            case Field::sources:
                c.sources.emplace_back(std::move(s));
                return charge();
            case Field::contents:
                c.contents.emplace_back(std::move(s));
                return charge();
            case Field::names:
                c.names.emplace_back(std::move(s));
                return charge();
            case Field::other:
            case Field::sections:
                return true;
            default:
                return wrong();
            }
        }
        return true;
    }

    bool open(bool object) {
        ++c.depth;
        if (c.depth > input_map_depth) {
            c.too_deep = true;
            return false;
        }
        if (c.depth == 1) {
            c.top_is_object = object;
            return true;
        }
        if (c.depth == 2) {
            if (c.field == Field::sections) {
                c.sections = true;
                return true;
            }
            const bool array_field = c.field == Field::sources || c.field == Field::contents ||
                                     c.field == Field::names || c.field == Field::ignore ||
                                     c.field == Field::old_ignore;
            if (array_field && !object) {
                c.has_sources = c.has_sources || c.field == Field::sources;
                c.has_ignore = c.has_ignore || c.field == Field::ignore;
                return true;
            }
            if (c.field == Field::other) {
                return true;
            }
            return wrong();
        }
        if (c.depth == 3 && c.field != Field::other && c.field != Field::sections) {
            return wrong();
        }
        return true;
    }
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
            c.field = field_of(k);
            if (c.field == Field::sources) {
                c.sources.clear();
            } else if (c.field == Field::contents) {
                c.contents.clear();
            } else if (c.field == Field::names) {
                c.names.clear();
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

int read_all(int fd, std::size_t max, std::string &out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        if (out.size() + static_cast<std::size_t>(n) > max) {
            errno = EFBIG;
            return -1;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// parse_input_map, with `where` placing the originals and `shown` naming the
// map in a message.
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
    if (c.syntax || (!parsed && !c.bad_type)) {
        return "not JSON (at byte " + std::to_string(c.error_at) + ")";
    }
    if (!c.top_is_object) {
        return "not a source map (not a JSON object)";
    }
    if (c.sections) {
        return "an index map (sections) is not read";
    }
    if (!c.has_version || !c.version_3) {
        return "not version 3";
    }
    if (c.bad_type) {
        return std::string(c.bad_field) + " has the wrong type";
    }
    if (!c.has_sources || !c.has_mappings) {
        return c.has_sources ? "no mappings" : "no sources";
    }
    return {};
}

// Resolves the sources and escapes the names into `out`, counting what they
// hold into `cost`; false once that passes `cost_max`. Each is sized first
// and kept only when all fit, so a map whose sourceRoot would multiply into
// gigabytes is refused having held one source at a time. False with `nul`
// set where a source's path holds a NUL byte.
bool take_items(const MapPlace &place, std::string_view map_dir, const Collect &c,
                std::size_t cost_max, std::size_t &cost, InputMap &out, bool &nul) {
    std::string one;
    DirCache cache;
    const std::string_view root = c.source_root ? std::string_view(*c.source_root) : "";
    std::size_t need = cost;
    for (const std::optional<std::string> &src : c.sources) {
        nul = !source_url(place, cache, map_dir, root, src ? *src : std::string(), one);
        need += one.size();
        if (nul || need > cost_max) {
            return false;
        }
    }
    for (const std::string &name : c.names) {
        one.clear();
        json_escape(one, name);
        need += one.size();
        if (need > cost_max) {
            return false;
        }
    }
    cost = need;
    out.sources.resize(c.sources.size());
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
        const std::optional<std::string> &src = c.sources[i];
        (void)source_url(place, cache, map_dir, root, src ? *src : std::string(), out.sources[i]);
    }
    out.names.resize(c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) {
        json_escape(out.names[i], c.names[i]);
    }
    return true;
}

// The contents, the ignore list and the mappings, past the sources.
void take_rest(Collect &c, InputMap &out) {
    c.contents.resize(c.sources.size());
    out.contents = std::move(c.contents);
    // An index past the sources says nothing about them: it is left out.
    for (const std::size_t i : c.has_ignore ? c.ignore : c.old_ignore) {
        if (i < out.sources.size()) {
            out.ignore.push_back(i);
        }
    }
    out.mappings = std::move(c.mappings);
}

enum class Parsed { usable, unusable, deferred };

// Parses the map text into `out`: `where` places the originals and `shown`
// names the map in a message. Its items may cost `cost_max`; past that it is
// unusable when that is the limit for any map, else deferred.
Parsed parse_map(std::string_view json_text, std::string_view where, std::string_view shown,
                 const MapPlace &place, std::size_t lfs, bool ends_lf, std::size_t cost_max,
                 InputMap &out, std::string &why, std::size_t &cost) {
    const Parsed over = cost_max < input_map_cost_max ? Parsed::deferred : Parsed::unusable;
    Collect c;
    c.cost_max = cost_max;
    Sax sax{c};
    const bool parsed = json::sax_parse(json_text.begin(), json_text.end(), &sax,
                                        nlohmann::json::input_format_t::json, true, false);
    cost = c.cost;
    if (c.too_costly && over == Parsed::deferred) {
        (void)fail(why, shown, too_costly_cause);
        return over;
    }
    const std::string cause = collected_cause(c, parsed);
    if (!cause.empty()) {
        (void)fail(why, shown, cause);
        return Parsed::unusable;
    }
    const std::size_t slash = where.rfind('/');
    const std::string_view map_dir =
        slash == std::string_view::npos ? std::string_view() : where.substr(0, slash + 1);
    out = InputMap{};
    bool nul = false;
    if (!take_items(place, map_dir, c, cost_max, cost, out, nul)) {
        out = InputMap{};
        if (nul) {
            (void)fail(why, shown, "a source's path holds a NUL byte");
            return Parsed::unusable;
        }
        (void)fail(why, shown, too_costly_cause);
        return over;
    }
    take_rest(c, out);
    return check_mappings(out, lfs, ends_lf, shown, why) ? Parsed::usable : Parsed::unusable;
}

} // namespace

bool parse_input_map(std::string_view json_text, std::string_view where, const MapPlace &place,
                     std::size_t lfs, bool ends_lf, InputMap &out, std::string &why,
                     std::size_t cost_max) {
    std::size_t cost = 0;
    return parse_map(json_text, where, where, place, lfs, ends_lf,
                     std::min(cost_max, input_map_cost_max), out, why, cost) == Parsed::usable;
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
        return fail(r.why, path, std::strerror(errno));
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
                    errno == EFBIG ? "larger than the limit for a map" : std::strerror(errno));
    }
    return true;
}

// Sets `r` to what parsing its map came to, holding `held` bytes if usable.
void take_parsed(LinkedMap &r, Parsed parsed, std::string_view url, std::size_t held) {
    switch (parsed) {
    case Parsed::usable:
        r.state = LinkState::usable;
        r.held = held;
        break;
    case Parsed::unusable:
        r.state = LinkState::unusable;
        r.map = InputMap{};
        break;
    case Parsed::deferred:
        r.state = LinkState::deferred;
        r.url.assign(url);
        r.read_path.clear(); // read again, and listed, by whoever takes it
        r.why.clear();
        break;
    }
}

} // namespace

LinkedMap load_linked_map(const MapPlace &place, std::string_view joined, std::string_view url,
                          std::size_t lfs, bool ends_lf, std::size_t max_now) {
    LinkedMap r;
    MapUrl target = map_url(url, joined, input_map_max);
    if (target.kind == MapUrlKind::refused) {
        r.state = LinkState::unusable;
        const std::string shown =
            scheme_is(url, "data") ? "data URL" : std::string(url.substr(0, 200));
        (void)fail(r.why, shown, target.text);
        return r;
    }
    std::string text;
    std::string_view where = joined; // an inline map lies where its source does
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
    const Parsed parsed = parse_map(text, where, data ? "data URL" : where, place, lfs, ends_lf,
                                    std::min(room, input_map_cost_max), r.map, r.why, cost);
    take_parsed(r, parsed, url, text.size() + cost);
    return r;
}
