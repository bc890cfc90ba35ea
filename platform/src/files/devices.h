// "\\.\NAME" opens. CreateFileW hands such a name to the opener registered for it (a
// pipe client under "Pipe\", the card's control device "KRVioCtl", COM ports through the
// DOS device table). With no opener the open fails with ERROR_FILE_NOT_FOUND, as with the
// driver absent. Names are matched ignoring case. Internal.
#pragma once

#include "platform/src/core/handles.h"

#include <functional>
#include <memory>
#include <string>

namespace winsim {

struct DeviceOpen {
    std::u16string name; // the part after "\\.\", as the caller spelled it
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0; // dwFlagsAndAttributes
};

// A device object is of kind Device and answers DeviceIoControl through
// Object::device_io_control (and ReadFile/WriteFile where it has them).
//
// Returns the object for the new handle (inserted with the caller's access), or null
// with the Win32 error in *error.
using DeviceOpener =
    std::function<std::shared_ptr<Object>(const DeviceOpen& request, DWORD* error)>;

// One name ("KRVioCtl"). A later registration of the same name replaces the earlier.
void register_device(const std::u16string& name, DeviceOpener opener);
// Every name that begins with prefix ("Pipe\"); the longest matching prefix wins, an
// exact name before any prefix. An empty prefix catches every name.
void register_device_prefix(const std::u16string& prefix, DeviceOpener opener);
// Removes a name or prefix registered with the functions above.
void unregister_device(const std::u16string& name_or_prefix);

// The devices the platform brings with it, each registered by its area's function; the
// first device open calls them. (A registration from a static initializer would be lost:
// the linker leaves out a file of the static library that nothing else refers to.)
// The card's control device is the other one (platform/src/kdriver/control_device.h).
void register_pipe_devices();

// CreateFileW's path for "\\.\NAME": the handle, or INVALID_HANDLE_VALUE with last error.
HANDLE open_device(const DeviceOpen& request);

} // namespace winsim
