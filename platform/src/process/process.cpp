// Processes: CreateProcessW starts a Linux program, whose handle is signalled when it
// ends; the executable's own path and command line; ExitProcess.
#include "platform/src/core/handles.h"
#include "platform/src/core/machine_root.h"
#include "platform/src/core/utf.h"
#include "platform/src/core/wait.h"
#include "platform/src/files/paths.h"
#include "platform/src/process/cmdline.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace winsim {
namespace {

constexpr DWORD kErrorDirectory = 267;
constexpr ACCESS_MASK kProcessAllAccess = 0x001FFFFF;
constexpr DWORD kSupportedCreationFlags =
    NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;

// The state of a child, shared by its process and thread handles and the thread that
// reaps it.
struct Child {
    pid_t pid = 0;
    std::atomic<bool> ended{false};
    std::atomic<uint32_t> word{0};
    DWORD exit_code = STILL_ACTIVE;
};

// Both handles of a child; the thread handle ends with the process, since the program
// ends when its main thread returns from main.
class ChildHandle : public Object {
  public:
    ChildHandle(std::shared_ptr<Child> child, bool thread)
        : Object(Kind::Process), child_(std::move(child)), thread_(thread) {}
    bool waitable() const override { return true; }
    bool try_satisfy_wait() override { return child_->ended.load(std::memory_order_acquire); }
    std::atomic<uint32_t>* wait_word() override { return &child_->word; }
    const std::shared_ptr<Child>& child() const { return child_; }
    bool thread() const { return thread_; }

  private:
    std::shared_ptr<Child> child_;
    bool thread_;
};

void reap(std::shared_ptr<Child> child) {
    int status = 0;
    pid_t r;
    do
        r = waitpid(child->pid, &status, 0);
    while (r < 0 && errno == EINTR);
    // A program killed by signal n reports 128 + n, as a shell does.
    if (r == child->pid && WIFEXITED(status))
        child->exit_code = static_cast<DWORD>(WEXITSTATUS(status));
    else if (r == child->pid && WIFSIGNALED(status))
        child->exit_code = 128 + static_cast<DWORD>(WTERMSIG(status));
    else
        child->exit_code = ERROR_PROCESS_ABORTED;
    child->ended.store(true, std::memory_order_release);
    signal_state_change(&child->word);
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

std::string self_exe() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

bool has_extension(std::u16string_view path) {
    size_t sep = path.find_last_of(u"\\/");
    size_t dot = path.rfind(u'.');
    return dot != std::u16string_view::npos && (sep == std::u16string_view::npos || dot > sep);
}

// The host file of the program to run, or empty with *error set.
std::string find_program(const WCHAR* application, const std::u16string& first_arg, DWORD* error) {
    std::vector<std::u16string> candidates;
    if (application) {
        candidates.push_back(application); // taken as it is: no search, no extension added
    } else {
        std::u16string name = first_arg;
        if (!has_extension(name))
            name += u".exe";
        if (name.find_first_of(u"\\/:") != std::u16string::npos) {
            candidates.push_back(name);
        } else {
            // The folder of the calling program, then the current directory.
            std::u16string self = windows_path_of(self_exe());
            candidates.push_back(self.substr(0, self.find_last_of(u'\\') + 1) + name);
            candidates.push_back(name);
        }
    }
    *error = ERROR_FILE_NOT_FOUND;
    for (const auto& c : candidates) {
        MappedPath p;
        if (!map_path(c, &p, error))
            continue;
        std::string file = executable_file(p.host);
        if (file.empty()) {
            *error = error_from_errno(ENOENT, p.host);
            continue;
        }
        struct stat st;
        if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(file.c_str(), X_OK)) {
            *error = ERROR_ACCESS_DENIED;
            continue;
        }
        return file;
    }
    return {};
}

// The environment block for the child: "name=value" strings. A block of the caller's
// always names the machine root, so that the child runs on the same machine.
bool environment_of(const void* block, DWORD flags, std::vector<std::string>* env) {
    if (!block) {
        for (char** e = environ; *e; ++e)
            env->push_back(*e);
        return true;
    }
    if (flags & CREATE_UNICODE_ENVIRONMENT) {
        for (auto* p = static_cast<const char16_t*>(block); *p;) {
            std::u16string_view entry(p);
            if (entry[0] != u'=') // "=C:=C:\dir": the per-drive directories of cmd
                env->push_back(utf16_to_utf8(entry));
            p += entry.size() + 1;
        }
    } else {
        for (auto* p = static_cast<const char*>(block); *p;) {
            std::string_view entry(p);
            if (entry[0] != '=')
                env->push_back(std::string(entry));
            p += entry.size() + 1;
        }
    }
    bool has_root = false;
    for (const auto& e : *env)
        has_root = has_root || e.starts_with("WINSIM_ROOT=");
    if (!has_root)
        env->push_back("WINSIM_ROOT=" + machine_root());
    return true;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace
} // namespace winsim

using namespace winsim;

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
    if (!startup || !info)
        return fail(ERROR_INVALID_PARAMETER);
    // Handle inheritance, standard handles and other creation flags are not provided.
    if ((flags & ~kSupportedCreationFlags) || inherit_handles)
        return fail(ERROR_CALL_NOT_IMPLEMENTED);
    if (startup->cb > offsetof(STARTUPINFOW, dwFlags) && (startup->dwFlags & STARTF_USESTDHANDLES))
        return fail(ERROR_CALL_NOT_IMPLEMENTED);

    std::u16string line;
    if (command_line && *command_line) {
        line = command_line;
    } else if (application) {
        // The program name alone, quoted when it has blanks so that it stays one argument.
        line = join_command_line({application});
    } else {
        return fail(ERROR_INVALID_PARAMETER);
    }
    std::vector<std::u16string> args = split_command_line(line);

    DWORD error = 0;
    std::string program = find_program(application, args[0], &error);
    if (program.empty())
        return fail(error);

    std::string directory;
    if (current_directory) {
        MappedPath p;
        if (!map_path(current_directory, &p, &error))
            return fail(error);
        struct stat st;
        if (stat(p.host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(kErrorDirectory);
        directory = p.host;
    }

    std::vector<std::string> env;
    environment_of(environment, flags, &env);
    std::vector<std::string> argv_s;
    for (const auto& a : args)
        argv_s.push_back(utf16_to_utf8(a));
    std::vector<char*> argv = pointers(argv_s);
    std::vector<char*> envp = pointers(env);

    auto child = std::make_shared<Child>();
    HANDLE process = insert_handle(std::make_shared<ChildHandle>(child, false), kProcessAllAccess);
    if (!process)
        return FALSE;
    HANDLE thread = insert_handle(std::make_shared<ChildHandle>(child, true), kProcessAllAccess);
    if (!thread) {
        remove_handle(process);
        return FALSE;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // A new program starts with no signals blocked and the default handlers.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        remove_handle(thread);
        remove_handle(process);
        if (rc == ENOEXEC)
            return fail(ERROR_BAD_EXE_FORMAT);
        return fail(rc == ENOENT && !directory.empty() ? kErrorDirectory
                                                       : error_from_errno(rc, program));
    }
    child->pid = pid;
    try {
        std::thread(reap, child).detach();
    } catch (const std::system_error&) {
        // Without a reaper the handle could never be signalled: stop the child now.
        kill(pid, SIGKILL);
        reap(child);
        remove_handle(thread);
        remove_handle(process);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid); // the main thread's id is the pid on Linux
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
    auto h = lookup_as<ChildHandle>(process, Kind::Process);
    if (!h)
        return FALSE;
    if (h->thread())
        return fail(ERROR_INVALID_HANDLE);
    if (!exit_code)
        return fail(ERROR_INVALID_PARAMETER);
    const auto& child = h->child();
    *exit_code = child->ended.load(std::memory_order_acquire) ? child->exit_code : STILL_ACTIVE;
    return TRUE;
}

void ExitProcess(UINT code) {
    // As on Windows, the program's static destructors do not run while other threads may
    // still use them; buffered console output is written.
    fflush(nullptr);
    _exit(static_cast<int>(code));
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (module) {
        // Only the executable has a file here; libraries are linked into it.
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    std::string exe = self_exe();
    if (exe.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::u16string path = windows_path_of(exe);
    if (size == 0 || !buffer) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Truncated to size characters including the terminating NUL.
        std::memcpy(buffer, path.data(), (size - 1) * sizeof(WCHAR));
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(path.size());
}

LPWSTR GetCommandLineW(void) {
    // Rebuilt from the arguments, which CreateProcessW made from the caller's command
    // line with the same rules, so it splits into the same arguments.
    static std::u16string line = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::u16string> args;
        size_t start = 0;
        while (start < raw.size()) {
            size_t end = raw.find('\0', start);
            if (end == std::string::npos)
                end = raw.size();
            args.push_back(utf8_to_utf16(std::string_view(raw).substr(start, end - start)));
            start = end + 1;
        }
        if (args.empty())
            args.push_back(windows_path_of(self_exe()));
        return join_command_line(args);
    }();
    return line.data();
}
