// The service manager without a manager process. The database is the registry's Services
// key, as on Windows; what a running service publishes lives in files of the machine root,
// folder "services":
//   <name>.status  the last status the service set (written whole, then renamed into place)
//   <name>.live    an open-file lock held by the service process from its start to the end
//                  of its dispatcher: the service runs exactly while the lock is held, so a
//                  process that dies without reporting leaves nothing that looks alive
//   <name>.out     the service's standard output and error
//   <hash>.sock    the dispatcher's control socket (named by a hash to fit a socket path)
//   database.lock  serialises changes to the database between processes
// Internal.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace winsim::services {

// Handed to a process that StartServiceW starts: "<handshake fd>,<live lock fd>".
inline constexpr const char* kStartEnv = "WINSIM_SERVICE_START";
inline constexpr int kHandshakeFd = 3;
inline constexpr int kLiveFd = 4;

// Messages of the start handshake (socket pair) and of the control socket, in u32 words.
enum Msg : uint32_t {
    kMsgPid = 'P',        // from the intermediate process: the service's pid
    kMsgExecFailed = 'E', // from the service process: exec failed, errno follows
    kMsgConnected = 'C',  // from the dispatcher: connected, its pid follows
};

// --- Handles (database.cpp) ---

struct ScHandle {
    bool manager = false;
    ACCESS_MASK granted = 0;
    std::u16string name; // the service's name as the database spells it
};

// The service of a handle that grants need; false with ERROR_INVALID_HANDLE (not a service
// handle) or ERROR_ACCESS_DENIED.
bool service_of(SC_HANDLE h, ACCESS_MASK need, ScHandle* out);

// --- The database in the registry (config.cpp) ---

std::u16string service_key_path(const std::u16string& name);
// The key of a service; ERROR_FILE_NOT_FOUND when there is none.
LONG open_service_key(const std::u16string& name, REGSAM access, HKEY* key);
bool read_dword(HKEY key, const char16_t* value, DWORD* out);
bool read_string(HKEY key, const char16_t* value, std::u16string* out);
// The name of an installed service as the database spells it, found whatever the case of
// name; name itself when there is no such service.
std::u16string canonical_name(const std::u16string& name);
// Removes the service's key and runtime files if it is marked for deletion and no longer
// runs. Takes the database lock.
void reap_if_deleted(const std::u16string& name);
// The same with the database lock held by the caller.
void reap_if_deleted_locked(const std::u16string& name);
// How long the manager waits for a service's dispatcher and control handler.
DWORD pipe_timeout_ms();

// The program and arguments an ImagePath names; false with a Win32 error.
bool image_command(const std::u16string& image_path, std::string* program,
                   std::vector<std::string>* args, DWORD* error);

// --- Runtime files (state.cpp) ---

std::string service_file(const std::u16string& name, const char* suffix);
std::string socket_file(const std::u16string& name);

// An exclusive lock on a file of the root for the life of the object, between processes
// and between threads.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};
FileLock database_lock();

struct StatusRecord {
    SERVICE_STATUS status{};
    DWORD pid = 0;
};
bool read_status(const std::u16string& name, StatusRecord* out);
bool write_status(const std::u16string& name, const StatusRecord& rec);
void remove_runtime_files(const std::u16string& name);

// Takes the live lock of a service: its descriptor, or -1 with ERROR_SERVICE_ALREADY_RUNNING
// when a process holds it (another error when the file cannot be opened).
int take_live_lock(const std::u16string& name, DWORD* error);
bool service_alive(const std::u16string& name);

// The status as the manager reports it: the service's own while its process runs,
// SERVICE_STOPPED once it has gone (exit code ERROR_PROCESS_ABORTED if it never said it had
// stopped, ERROR_SERVICE_NEVER_STARTED if it never ran).
SERVICE_STATUS_PROCESS current_status(const std::u16string& name);

// A Unix socket address for path, even when path is longer than a socket path may be.
// Returns a socket connected to (connect) or bound and listening on (listen) it; -1 on
// failure with errno.
int connect_socket(const std::string& path);
int listen_socket(const std::string& path);

// send and recv of a whole message, never raising SIGPIPE; recv waits at most timeout_ms
// (-1: no limit). recv returns the length, 0 at the end of the stream, -1 on an error or
// time-out (errno ETIMEDOUT).
bool send_msg(int fd, const void* data, size_t len);
ssize_t recv_msg(int fd, void* data, size_t len, int timeout_ms);

} // namespace winsim::services
