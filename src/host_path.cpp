// The path a system call takes for the path a user wrote, on a Windows host.
#include "platform.hpp"

#include <algorithm>
#include <string>
#include <string_view>

std::string host_path(std::string_view path, bool windows) {
    std::string out(path);
    if (!windows) {
        return out;
    }
    std::replace(out.begin(), out.end(), '\\', '/');
    const bool letter =
        out.size() >= 2 && ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z'));
    if (letter && out[1] == ':') {
        // "C:/a" is the drive's "/c/a", and "C:a" is taken from its root too.
        const char drive = static_cast<char>(out[0] | 0x20);
        const std::string_view rest = std::string_view(out).substr(2);
        std::string mapped{'/', drive};
        if (!rest.empty() && rest.front() != '/') {
            mapped.push_back('/');
        }
        mapped.append(rest);
        return mapped;
    }
    return out;
}
