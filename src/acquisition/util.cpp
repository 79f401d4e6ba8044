/*
 * Tells whether a path is an acquisition, meaning a directory holding an entry named metadata.yml,
 * and lists the acquisitions directly inside a directory. Running out of memory or descriptors is
 * thrown through throw_if_exhausted; any other failure yields false or a shorter list.
 */
#include "acquisition/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "acquisition/chunk.hpp"

namespace vuzevuz::util {

bool is_acquisition(const std::string& path) {
    if (!names_file(path)) return false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        throw_if_exhausted(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    std::string meta = path;
    // A slash is added only when missing, so "a" and "a/" both check "a/metadata.yml"; an empty
    // path checks "metadata.yml" in the working directory.
    if (!meta.empty() && meta.back() != '/') meta += '/';
    meta += "metadata.yml";
    if (::stat(meta.c_str(), &st) == 0) return true;
    throw_if_exhausted(errno);
    return false;
}

std::vector<Acquisition> list_acquisitions(const std::string& path) {
    std::vector<Acquisition> out;
    if (!names_file(path)) return out;
    FileHandle fd = open_file(path, O_RDONLY | O_DIRECTORY);
    if (fd.fd() < 0) {
        throw_if_exhausted(errno);
        return out;
    }
    // Where fdopendir fails, the FileHandle still owns the descriptor and closes it on return.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.fd()), ::closedir);
    if (!dir) {
        throw_if_exhausted(errno);
        return out;
    }
    (void)fd.release();  // closed with the stream
    std::string base = path;
    if (!base.empty() && base.back() != '/') base += '/';
    for (;;) {
        // readdir leaves errno alone at the end, so zeroing it tells the end apart from a failure.
        errno = 0;
        const dirent* ent = ::readdir(dir.get());
        if (!ent) {
            // The end, or a failure part-way: keep what was found, unless memory ran out.
            throw_if_exhausted(errno);
            break;
        }
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        // Entries that Acquisition::open refuses are skipped; the order is readdir's, unsorted.
        if (auto acq = Acquisition::open(base + ent->d_name)) out.push_back(std::move(*acq));
    }
    return out;
}

}  // namespace vuzevuz::util
