// The test support on Windows: children are processes of the test binary itself, started
// with CreateProcessW; the machine is the one the tests run on, so a test's root is a
// scratch folder.
#include "support.h"
#include "support_detail.h"

#include "platform/win32.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace testsupport {
namespace {

// The handles of the children started and not yet waited for, by process id.
std::mutex g_children_lock;
std::map<DWORD, HANDLE> g_children;

std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, out.data(), n);
    return out;
}

// One argument of a command line as the runtime's parser splits it again.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty())
        line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Starts a process; its handle, or null. `output` is an inheritable handle for its
// standard output and error (null: the caller's).
HANDLE start_process(const std::wstring& application, const std::vector<std::wstring>& args,
                     HANDLE output, DWORD* pid) {
    std::wstring line;
    for (const std::wstring& a : args)
        append_argument(line, a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (output) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = output;
        si.hStdError = output;
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, output ? TRUE : FALSE,
                        0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    *pid = pi.dwProcessId;
    return pi.hProcess;
}

// The exit code of a started process, -1 when it does not end within the deadline (it
// is then ended); closes the handle.
int finish_process(HANDLE process, int deadline_ms) {
    int rc = -1;
    if (WaitForSingleObject(process, static_cast<DWORD>(deadline_ms)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code))
            rc = static_cast<int>(code);
    } else {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
    return rc;
}

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

} // namespace

pid_t spawn_child(const std::string& name, const std::vector<std::string>& args) {
    std::wstring self = own_path();
    std::vector<std::wstring> argv{self, wide(std::string(detail::kChildFlag) + name)};
    for (const std::string& a : args)
        argv.push_back(wide(a));
    DWORD pid = 0;
    HANDLE process = start_process(self, argv, nullptr, &pid);
    if (!process)
        return -1;
    std::lock_guard<std::mutex> hold(g_children_lock);
    g_children[pid] = process;
    return static_cast<pid_t>(pid);
}

int wait_child(pid_t pid, int deadline_ms) {
    HANDLE process = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_children_lock);
        auto it = g_children.find(static_cast<DWORD>(pid));
        if (it == g_children.end())
            return -1;
        process = it->second;
        g_children.erase(it);
    }
    return finish_process(process, deadline_ms);
}

void kill_child(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_children_lock);
    auto it = g_children.find(static_cast<DWORD>(pid));
    if (it != g_children.end())
        TerminateProcess(it->second, kKilledExitCode);
}

int run_program(const std::vector<std::string>& args, const std::string& output, int deadline_ms) {
    if (args.empty())
        return -1;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(output.empty() ? L"NUL" : wide(output).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return -1;
    std::vector<std::wstring> argv;
    for (const std::string& a : args)
        argv.push_back(wide(a));
    DWORD pid = 0;
    HANDLE process = start_process(argv[0], argv, out, &pid);
    CloseHandle(out);
    return process ? finish_process(process, deadline_ms) : -1;
}

std::string host_path(const std::string& windows_path) {
    return windows_path;
}

FileLock::FileLock(const std::string& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileW(
          wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

FileLock::~FileLock() {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

void FileLock::lock() {
    OVERLAPPED at{};
    LockFileEx(reinterpret_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

void FileLock::unlock() {
    OVERLAPPED at{};
    UnlockFileEx(reinterpret_cast<HANDLE>(handle_), 0, 1, 0, &at);
}

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void FreshRoot::SetUp() {
    WCHAR temp[MAX_PATH] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::filesystem::path folder;
    for (unsigned n = GetCurrentProcessId() * 1000u + GetTickCount() % 1000u;; ++n) {
        folder = std::filesystem::path(temp) / ("winsim-test-" + std::to_string(n));
        if (CreateDirectoryW(folder.c_str(), nullptr))
            break;
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    }
    root_ = folder.string();
    // The runtime's environment and the process's, which the children inherit.
    ASSERT_EQ(_putenv_s("WINSIM_ROOT", root_.c_str()), 0);
}

void FreshRoot::TearDown() {
    std::error_code ec;
    if (!root_.empty() && !HasFailure())
        std::filesystem::remove_all(root_, ec);
    else if (!root_.empty())
        std::fprintf(stderr, "scratch folder kept for inspection: %s\n", root_.c_str());
}

int detail::run_tests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace testsupport
