/*
 * Reads, replaces and appends to small text files under the machine root, and converts between
 * lines and lists of UTF-16 fields. To change a file, a caller takes a RootLock, reads and splits
 * the text, edits it, joins the fields and writes it back before the lock goes. Readers need no
 * lock, because a replacement arrives by rename. The lock goes on a file of its own: a lock on the
 * data file would stay with the old file once the rename has put a new one in its place.
 */
#include "platform/src/devices/root_file.h"

#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace winsim::devices {

// flock belongs to the open file, and each RootLock opens its own. That is why threads exclude
// each other, and why a nested lock on the same file would wait forever.
RootLock::RootLock(const std::string& rel) {
    std::string path = root_path(rel);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error_ = error_from_errno(errno, path);
        return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // Taken before close, which may change errno.
        error_ = error_from_errno(errno, path);
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

RootLock::~RootLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

// A missing file is success with empty text, so a first read needs no special case.
bool read_root_text(const std::string& rel, std::string* out) {
    out->clear();
    int fd = ::open(root_path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool write_root_text(const std::string& rel, const std::string& text) {
    std::string path = root_path(rel);
    // The name differs per process but not per thread, so writers of one process must be
    // serialized by their caller.
    std::string temp = path + ".new." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text);
    // close comes first in the condition so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

bool append_root_line(const std::string& rel, const std::string& line) {
    int fd = ::open(root_path(rel).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, line + "\n"); // one write: lines of processes never interleave
    return ::close(fd) == 0 && ok;
}

// The fields "A%" and "B" become "A%25", a tab and "B".
std::string join_fields(const std::vector<std::u16string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += '\t';
        for (char c : utf16_to_utf8(fields[i])) {
            switch (c) {
            case '%':
                out += "%25";
                break;
            case '\t':
                out += "%09";
                break;
            case '\n':
                out += "%0A";
                break;
            case '\r':
                out += "%0D";
                break;
            default:
                out += c;
            }
        }
    }
    return out;
}

std::vector<std::u16string> split_fields(std::string_view line) {
    std::vector<std::u16string> out;
    std::string field;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // Runs one step past the end to push the last field, so an empty line gives one empty field.
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '\t') {
            out.push_back(utf8_to_utf16(field));
            field.clear();
        } else if (line[i] == '%' && i + 2 < line.size() && hex(line[i + 1]) >= 0 &&
                   hex(line[i + 2]) >= 0) {
            // "%09" gives 0 * 16 + 9, a tab that belongs to the field and does not split it. A '%'
            // without two hex digits stays as it is.
            field += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
            i += 2;
        } else {
            field += line[i];
        }
    }
    return out;
}

// The views point into text, which must outlive them. Empty lines are dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace winsim::devices
