// Calls on files and folders by name, the current directory, and debug output.
#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"
#include "platform/src/files/share.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace winsim;

namespace {

constexpr DWORD kErrorDirectory = 267;
constexpr DWORD kErrorNotSameDevice = 17;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool read_only(const struct stat& st) {
    return (st.st_mode & S_IWUSR) == 0;
}

// With the share guard held: whether an open of the file (by any process) denies delete.
bool delete_denied(const std::string& host) {
    // The descriptor only queries the file's locks and records nothing, so the probe is no opener
    // itself. A file that cannot be opened counts as not denied, and the caller's unlink or rename
    // then decides.
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool denied = !share_allows(fd, kRightDelete);
    close(fd);
    return denied;
}

BOOL delete_file(const MappedPath& p) {
    struct stat st;
    // lstat judges a symbolic link itself and not its target, which matches unlink below: it
    // removes the link.
    if (lstat(p.host.c_str(), &st) != 0)
        return fail(error_from_errno(errno, p.host));
    if (S_ISDIR(st.st_mode) || read_only(st))
        return fail(ERROR_ACCESS_DENIED);
    // Taken before the check and held until return, so no open made under the guard can record a
    // denial between the check and the unlink.
    ShareGuard guard;
    if (S_ISREG(st.st_mode) && delete_denied(p.host))
        return fail(ERROR_SHARING_VIOLATION);
    if (unlink(p.host.c_str()) != 0)
        return fail(error_from_errno(errno, p.host));
    return TRUE;
}

BOOL move_file(const MappedPath& from, const MappedPath& to) {
    struct stat src, dst;
    if (lstat(from.host.c_str(), &src) != 0)
        return fail(error_from_errno(errno, from.host));
    std::string target = to.host;
    if (lstat(to.host.c_str(), &dst) == 0) {
        // Only a change of case of the same file may name an existing one.
        if (dst.st_dev != src.st_dev || dst.st_ino != src.st_ino)
            return fail(ERROR_ALREADY_EXISTS);
        // map_path resolved to.host to the spelling already on disk, so the caller's spelling is
        // put back from leaf. When a.txt is renamed to A.TXT, to.host ends in a.txt but the target
        // ends in A.TXT.
        target = to.parent == "/" ? "/" + to.leaf : to.parent + "/" + to.leaf;
        // With the spelling unchanged there is nothing to do, and the rename below would fail
        // because its target exists.
        if (target == from.host)
            return TRUE;
    }
    ShareGuard guard;
    if (S_ISREG(src.st_mode) && delete_denied(from.host))
        return fail(ERROR_SHARING_VIOLATION);
    // RENAME_NOREPLACE lets the kernel refuse a target that appeared after the lstat above; a
    // plain rename would silently replace it.
    if (renameat2(AT_FDCWD, from.host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return TRUE;
    int err = errno;
    if (err == EEXIST)
        return fail(ERROR_ALREADY_EXISTS);
    if (err != EXDEV)
        return fail(error_from_errno(err, target));
    // Another volume: a file is copied and the original deleted, as MoveFile does.
    if (!S_ISREG(src.st_mode))
        return fail(kErrorNotSameDevice);
    std::error_code ec;
    if (!std::filesystem::copy_file(from.host, target, std::filesystem::copy_options::none, ec))
        return fail(error_from_errno(ec.value(), target));
    if (unlink(from.host.c_str()) != 0) {
        // Saved first, because removing the copy may change errno. The copy is removed so that a
        // failed move leaves just the original.
        int unlink_err = errno;
        unlink(target.c_str());
        return fail(error_from_errno(unlink_err, from.host));
    }
    return TRUE;
}

std::u16string current_directory() {
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
        // ERANGE means the buffer is too small and is worth another try; any other failure, such
        // as a deleted current directory, ends the loop.
        if (errno != ERANGE)
            return u"Z:\\";
        buf.resize(buf.size() * 2);
    }
    return windows_path_of(buf.data());
}

void debug_output(const std::string& text) {
    int fd = open(root_path("debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    // One write, so lines of several processes do not interleave within a call.
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

} // namespace

BOOL DeleteFileW(LPCWSTR name) {
    MappedPath p;
    DWORD error = 0;
    // Tested here because map_path takes a string view, which cannot be built from a null pointer;
    // map_path_narrow makes this test itself.
    if (!name)
        return fail(ERROR_INVALID_PARAMETER);
    if (!map_path(name, &p, &error))
        return fail(error);
    return delete_file(p);
}

BOOL DeleteFileA(LPCSTR name) {
    MappedPath p;
    DWORD error = 0;
    if (!map_path_narrow(name, &p, &error))
        return fail(error);
    return delete_file(p);
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
    MappedPath a, b;
    DWORD error = 0;
    if (!from || !to)
        return fail(ERROR_INVALID_PARAMETER);
    if (!map_path(from, &a, &error) || !map_path(to, &b, &error))
        return fail(error);
    return move_file(a, b);
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
    MappedPath a, b;
    DWORD error = 0;
    if (!map_path_narrow(from, &a, &error) || !map_path_narrow(to, &b, &error))
        return fail(error);
    return move_file(a, b);
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
    MappedPath p;
    DWORD error = 0;
    if (!name)
        return fail(ERROR_INVALID_PARAMETER);
    if (!map_path(name, &p, &error))
        return fail(error);
    if (mkdir(p.host.c_str(), 0777) == 0)
        return TRUE;
    // error_from_errno would turn EEXIST into ERROR_FILE_EXISTS, so the code for folders is chosen
    // here. ENOENT from mkdir means a missing parent, hence the path error.
    if (errno == EEXIST)
        return fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT)
        return fail(ERROR_PATH_NOT_FOUND);
    return fail(error_from_errno(errno, p.host));
}

DWORD GetFileAttributesW(LPCWSTR name) {
    MappedPath p;
    DWORD error = 0;
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!map_path(name, &p, &error)) {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(p.host.c_str(), &st) != 0) {
        SetLastError(error_from_errno(errno, p.host));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    // A FIFO, socket or device node is no file on a disk: opening it may block.
    if (!S_ISREG(st.st_mode))
        return FILE_ATTRIBUTE_DEVICE;
    return FILE_ATTRIBUTE_ARCHIVE | (read_only(st) ? FILE_ATTRIBUTE_READONLY : 0);
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    std::u16string cwd = current_directory();
    // size counts characters with the terminating null. For "C:\", three characters, a size of 3
    // returns 4, the size needed, and leaves the buffer alone; a size of 4 copies and returns 3,
    // the length without the null.
    if (!buffer || size <= cwd.size())
        return static_cast<DWORD>(cwd.size() + 1);
    std::memcpy(buffer, cwd.c_str(), (cwd.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(cwd.size());
}

BOOL SetCurrentDirectoryW(LPCWSTR name) {
    MappedPath p;
    DWORD error = 0;
    if (!name)
        return fail(ERROR_INVALID_PARAMETER);
    if (!map_path(name, &p, &error))
        return fail(error);
    // map_path reads the process's current directory for relative names, so this changes how later
    // calls in every thread resolve them.
    if (chdir(p.host.c_str()) == 0)
        return TRUE;
    // error_from_errno would report ENOTDIR as ERROR_PATH_NOT_FOUND; a name that leads to a file
    // gets the directory error instead.
    return fail(errno == ENOTDIR ? kErrorDirectory : error_from_errno(errno, p.host));
}

void OutputDebugStringW(LPCWSTR text) {
    debug_output(narrow(text));
}

void OutputDebugStringA(LPCSTR text) {
    debug_output(text ? text : "");
}
