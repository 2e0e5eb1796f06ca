/*
 * Splits paths at the last slash and makes folder chains by recursing outwards to one that exists,
 * recording just the folders made here so that remove_folders can undo them.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"

namespace dvaudio {

std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> create_folders(const std::string &dir) {
    std::vector<std::string> made;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty() || d == "/" || d == ".") return made;
    struct stat st;
    if (::stat(d.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw OutputError(d + ": cannot create the folder: " + errno_text(ENOTDIR));
        return made;
    }
    made = create_folders(folder_of(d));
    // A folder that appeared since the stat (EEXIST) is accepted but not recorded, so it isn't
    // removed as ours.
    if (::mkdir(d.c_str(), 0777) == 0) {
        made.push_back(d);
    } else if (errno != EEXIST) {
        // Saved first, since the rmdir calls in remove_folders can overwrite errno.
        const int e = errno;
        remove_folders(made);
        throw OutputError(d + ": cannot create the folder: " + errno_text(e));
    }
    return made;
}

void remove_folders(const std::vector<std::string> &made) {
    // An outer folder cannot be empty while an inner one remains, so the first failure ends the
    // loop.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (::rmdir(it->c_str()) != 0) break;
}

}  // namespace dvaudio
