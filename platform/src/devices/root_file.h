// Small text files of the machine root that the devices area shares between processes
// (the DOS device table, the presence marker, the property change log), and the lock files
// that make a read-modify-write of them, or of a registry value, one step for every process.
// Internal to the devices area.
#pragma once

#include "platform/win32.h"

#include <string>
#include <string_view>
#include <vector>

namespace winsim::devices {

// Holds an exclusive lock on the lock file rel of the machine root while it lives. Threads
// of one process exclude each other too. Never nest two of them on the same file.
class RootLock {
  public:
    explicit RootLock(const std::string& rel);
    ~RootLock();
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;
    // False when the lock file cannot be made or locked (errno-derived Win32 error in error()).
    bool ok() const { return fd_ >= 0; }
    DWORD error() const { return error_; }

  private:
    int fd_ = -1;
    DWORD error_ = 0;
};

// The file's text; empty when it does not exist. False on an I/O error.
bool read_root_text(const std::string& rel, std::string* out);
// Replaces the file's text as one step (a reader sees the old or the new text).
bool write_root_text(const std::string& rel, const std::string& text);
// Adds a line (a line break is appended).
bool append_root_line(const std::string& rel, const std::string& line);

// Lines of text fields separated by tabs; fields are UTF-16, stored as UTF-8 with '%', tab,
// CR and LF escaped, so any name survives.
std::string join_fields(const std::vector<std::u16string>& fields);
std::vector<std::u16string> split_fields(std::string_view line);
std::vector<std::string_view> split_lines(std::string_view text);

} // namespace winsim::devices

namespace winsim::devices {

// The property change of a device: logged, and a present device restarted (device_tree.h).
// False when the log cannot be written.
bool record_property_change(const std::u16string& instance_id, DWORD state_change, DWORD scope,
                            DWORD hw_profile);

} // namespace winsim::devices
