#include "depfile.hpp"

#include "fd_io.hpp"
#include "message.hpp"
#include "platform.hpp"
#include "replace_file.hpp"

#include <cerrno>
#include <cstring>

namespace {

// Bytes that both tools read as themselves. Left out although one of them
// reads them: "(" and ")" (make's archive members), "=" (a variable), "["
// (a wildcard), and the shell's punctuation, which ends a name for ninja.
bool plain(unsigned char c) {
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::strchr("+,./_~{}@]!-", c) != nullptr && c != '\0';
}

// Appends `c` as a depfile spells it, with `slashes` backslashes before it
// in the name. A rule's target is read with "%" as a pattern; elsewhere "%"
// is itself. Returns false for what is not read back the same by both.
bool escape_byte(unsigned char c, std::size_t slashes, bool target, std::string &out) {
    if (c == ' ') {
        // Both read 2N+1 backslashes and a space as N backslashes and a space.
        out.append(2 * slashes + 1, '\\');
        out.push_back(' ');
        return true;
    }
    const bool special = c == '#' || c == '$' || c == ':' || c == '%';
    if (slashes > 0 && special) {
        return false; // the two disagree on backslashes before these
    }
    out.append(slashes, '\\');
    if (c == '$') {
        out.append("$$");
    } else if (c == '#' || c == ':' || (c == '%' && target)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
    } else if (c == '%' || plain(c)) {
        out.push_back(static_cast<char>(c));
    } else {
        return false;
    }
    return true;
}

bool escape(std::string_view path, bool target, std::string &out) {
    // A leading "~" is a home directory to make.
    if (path.empty() || path.front() == '~') {
        return false;
    }
    std::size_t slashes = 0;
    for (const char ch : path) {
        if (ch == '\\') {
            ++slashes;
            continue;
        }
        if (!escape_byte(static_cast<unsigned char>(ch), slashes, target, out)) {
            return false;
        }
        slashes = 0;
    }
    return slashes == 0; // a final backslash would join the next name
}

bool append_name(const char *depfile, std::string_view path, bool target, std::string &out) {
    if (!escape(path, target, out)) {
        (void)depfile_path_ok(depfile, path);
        return false;
    }
    return true;
}

std::string_view without_final_slashes(const char *source_dir) {
    std::string_view dir(source_dir);
    while (dir.size() > 1 && is_separator(dir.back())) {
        dir.remove_suffix(1);
    }
    return dir;
}

} // namespace

bool depfile_path_ok(const char *depfile, std::string_view path) {
    std::string scratch;
    if (escape(path, true, scratch) && escape(path, false, scratch)) {
        return true;
    }
    const std::string cause = "make and ninja cannot both read the name " + std::string(path);
    report_cause("cannot write depfile", depfile, cause.c_str());
    return false;
}

bool depfile_inputs_ok(const char *depfile, const char *bundle, const char *source_dir) {
    return depfile_path_ok(depfile, bundle) &&
           depfile_path_ok(depfile, without_final_slashes(source_dir));
}

bool depfile_text(const char *depfile, const char *bundle, const std::vector<std::string> &dirs,
                  const std::vector<std::string> &files, const std::vector<std::string> &maps,
                  std::string &out) {
    out.clear();
    if (!append_name(depfile, bundle, true, out)) {
        return false;
    }
    out.append(":");
    const char *sep = " ";
    for (const std::string &dir : dirs) {
        out.append(sep);
        sep = " \\\n ";
        if (!append_name(depfile, without_final_slashes(dir.c_str()), false, out)) {
            return false;
        }
    }
    for (const std::vector<std::string> *list : {&files, &maps}) {
        for (const std::string &path : *list) {
            out.append(sep);
            sep = " \\\n ";
            if (!append_name(depfile, path, false, out)) {
                return false;
            }
        }
    }
    out.push_back('\n');
    // Names already known to be readable. The source directory, first,
    // gets none: without it there is no build.
    for (std::size_t i = 1; i < dirs.size(); ++i) {
        out.push_back('\n');
        (void)escape(without_final_slashes(dirs[i].c_str()), true, out);
        out.append(":\n");
    }
    for (const std::vector<std::string> *list : {&files, &maps}) {
        for (const std::string &path : *list) {
            out.push_back('\n');
            (void)escape(path, true, out);
            out.append(":\n");
        }
    }
    return true;
}

int depfile_replace(const char *depfile, const std::string &text) {
    Replacement r;
    if (replace_begin(r, depfile, true) != 0 || write_all(r.fd, text.data(), text.size()) != 0 ||
        replace_commit(r) != 0) {
        report_error("cannot write depfile", depfile, errno);
        return -1;
    }
    return 0;
}

int depfile_write(const char *depfile, const char *bundle, const std::vector<std::string> &dirs,
                  const std::vector<std::string> &files, const std::vector<std::string> &maps) {
    std::string text;
    if (!depfile_text(depfile, bundle, dirs, files, maps, text)) {
        return -1;
    }
    return depfile_replace(depfile, text);
}
