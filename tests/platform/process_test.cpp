/*
 * Starts child processes through the Win32 calls and checks what reaches them, how they end and
 * which errors a failed start gives, then checks module names, the version, environment variables
 * and command-line splitting inside the test process itself. The children are TEST_CHILD bodies in
 * this same binary, picked by --test-child=<name> on the command line. A child hands its findings
 * back as files below the directory in WINSIM_ROOT, where report writes a list and items takes it
 * apart again. The parent has to wait for the process handle before it reads such a file, as it
 * may not exist earlier.
 */
#include "platform/src/core/utf.h"
#include "platform/src/files/paths.h"
#include "platform/src/process/cmdline.h"
#include "platform/win32.h"
#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testsupport::wait_until;

// Gives an empty string when the file cannot be opened, so callers check the content or the item
// count.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// WINSIM_ROOT must be set in the calling process: a null from getenv cannot become a std::string.
std::string root() {
    return getenv("WINSIM_ROOT");
}

// Writes what the child saw to <root>/<name>, NUL-separated, then renames it into place
// so the parent never reads half of it.
void report(const std::string& name, const std::vector<std::string>& items) {
    std::string tmp = root() + "/" + name + ".part";
    {
        // The inner block closes the stream, so that the bytes are in the file before the rename.
        std::ofstream out(tmp, std::ios::binary);
        for (const auto& s : items)
            out << s << '\0';
    }
    fs::rename(tmp, root() + "/" + name);
}

// Undoes report: "a\0\0" gives "a" and then an empty string, so empty arguments survive. The data
// must end in NUL, because the scan continues from the terminator it found.
std::vector<std::string> items(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        out.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reports its arguments followed by four fixed items: command line, current directory, module file
// name and FOO. With seven arguments these are items 7 to 10, with none they are 0 to 3.
TEST_CHILD(echo_args) {
    std::vector<std::string> seen(args);
    seen.push_back(winsim::narrow(GetCommandLineW()));
    WCHAR cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    // The returned length is used, not a search for the NUL.
    seen.push_back(winsim::utf16_to_utf8(std::u16string(cwd, n)));
    WCHAR module[MAX_PATH];
    n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    seen.push_back(winsim::utf16_to_utf8(std::u16string(module, n)));
    const char* foo = getenv("FOO");
    seen.push_back(foo ? foo : "(unset)");
    report("echo", seen);
    return 42;
}

// Keeps running until the parent creates the file "release", so the parent can look at a live
// process without racing its end.
TEST_CHILD(linger) {
    while (!fs::exists(root() + "/release"))
        usleep(1000);
    return 3;
}

// The text sits in the stdio buffer when ExitProcess is called, so it reaches the file only if
// that call flushes the open streams.
TEST_CHILD(exit_process) {
    FILE* f = fopen((root() + "/buffered").c_str(), "w");
    fputs("kept", f); // not flushed by the program itself
    ExitProcess(9);
}

class Process : public testsupport::FreshRoot {
  protected:
    void SetUp() override {
        FreshRoot::SetUp();
        // The link is resolved first because /proc/self/exe would name a different program in
        // another process.
        self_ = winsim::windows_path_of(fs::read_symlink("/proc/self/exe").string());
    }
    // Starts this test binary running the named child with extra command-line text.
    bool start(const std::u16string& child, const std::u16string& extra, PROCESS_INFORMATION* pi,
               DWORD flags = NORMAL_PRIORITY_CLASS, void* env = nullptr,
               const WCHAR* dir = nullptr) {
        // The text in extra must begin with a blank, or it would run into the child's name. The
        // string is a local copy because CreateProcessW takes a writable command line.
        std::u16string line = u"\"" + self_ + u"\" --test-child=" + child + extra;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        return CreateProcessW(self_.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env, dir,
                              &si, pi);
    }
    std::u16string self_;
};

TEST_F(Process, ArgumentsArriveIntactAndTheExitCodeComesBack) {
    fs::create_directories(root_ + "/drive_c/Work Dir");
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start(u"echo_args",
                      u" plain \"with space\" say\\\"hi\\\" \"trail\\\\\" \"\" a\\\\b \"q\"\"x\"",
                      &pi, NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW, nullptr, u"c:\\work dir"))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    // A zero timeout is enough: the thread handle has to be signalled by the time the process
    // handle is.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 42u);
    // Reaped before the handle is signalled: no zombie is left.
    EXPECT_NE(kill(static_cast<pid_t>(pi.dwProcessId), 0), 0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    auto seen = items(slurp(root_ + "/echo"));
    // Seven arguments and the four items echo_args appends.
    ASSERT_EQ(seen.size(), 11u);
    std::vector<std::string> want = {"plain", "with space", "say\"hi\"", "trail\\",
                                     "",      "a\\\\b",     "q\"x"};
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 7), want);
    // The child's command line splits into the same arguments.
    auto split = winsim::split_command_line(winsim::utf8_to_utf16(seen[7]));
    // The raw line also holds the program name and the --test-child switch, which the child's args
    // leave out. That makes 9, and argument i is found at split[i + 2].
    ASSERT_EQ(split.size(), 9u);
    EXPECT_EQ(split[0], self_);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(winsim::utf16_to_utf8(split[i + 2]), want[i]);
    // The start asked for "c:\work dir"; the child sees the spelling of the directory on disk and
    // an upper-case drive letter.
    EXPECT_EQ(seen[8], "C:\\Work Dir");
    EXPECT_EQ(seen[9], winsim::utf16_to_utf8(self_));
    // No environment block was passed, so this relies on FOO being unset where the tests run.
    EXPECT_EQ(seen[10], "(unset)");
}

TEST_F(Process, StillActiveUntilItEnds) {
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start(u"linger", u"", &pi));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    // Asking a running process for its exit code succeeds and gives STILL_ACTIVE, so success alone
    // does not mean that it has ended.
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    EXPECT_EQ(pi.dwProcessId, pi.dwThreadId);
    // The temporary stream creates an empty file and closes it at once, which lets the child go.
    std::ofstream(root_ + "/release");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 3u);
    // The thread handle is not a process handle.
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeProcess(pi.hThread, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(Process, AnEnvironmentBlockKeepsTheMachine) {
    // Entries end in NUL and one more NUL ends the block. The NULs are pushed one by one because a
    // literal appended with += would stop at the first. The entry "=C:=C:\" has a name that starts
    // with "=", as Windows uses for the current directory of a drive.
    std::u16string block = u"FOO=bar baz";
    block.push_back(0);
    block += u"=C:=C:\\";
    block.push_back(0);
    block.push_back(0);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(start(u"echo_args", u"", &pi, CREATE_UNICODE_ENVIRONMENT, block.data()));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The child wrote into this machine root although the block did not name it.
    auto seen = items(slurp(root_ + "/echo"));
    ASSERT_FALSE(seen.empty());
    // FOO is the last item echo_args reports; the blank in its value must survive.
    EXPECT_EQ(seen.back(), "bar baz");
}

TEST_F(Process, AnInstalledCopyRunsUnderItsWindowsName) {
    // The Linux build of a program has no ".exe": "cardsvc.exe" starts the file "cardsvc".
    std::string dir = root_ + "/drive_c/Program Files (x86)/KARVO/IoExpansionCard";
    fs::create_directories(dir);
    fs::copy_file("/proc/self/exe", dir + "/cardsvc");
    fs::permissions(dir + "/cardsvc", fs::perms::owner_all);
    std::u16string app = u"C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\cardsvc.exe";
    std::u16string line = u"\"" + app + u"\" --test-child=echo_args";
    STARTUPINFOW si{};
    // The start has to succeed with a cb of 68, whatever sizeof si is in this build.
    si.cb = 68;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE,
                               NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    auto seen = items(slurp(root_ + "/echo"));
    // No arguments, so just the four fixed items; item 2 is the module name, which follows the
    // file that ran and so lacks ".exe".
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], "C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\cardsvc");
}

TEST_F(Process, WithoutACommandLineTheProgramNameIsOneArgument) {
    std::string dir = root_ + "/drive_c/dir with space";
    fs::create_directories(dir);
    {
        // The script must be flushed and closed before it is started, since Linux refuses to
        // execute a file that is open for writing.
        std::ofstream script(dir + "/count");
        script << "#!/bin/sh\necho \"$#\" > \"$WINSIM_ROOT/argc\"\n";
    }
    fs::permissions(dir + "/count", fs::perms::owner_all);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(u"C:\\dir with space\\count.exe", nullptr, nullptr, nullptr, FALSE,
                               NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // The shell's $# leaves out the program name. Had the path been split at its blanks, the
    // script would have counted 2.
    EXPECT_EQ(slurp(root_ + "/argc"), "0\n");
}

TEST_F(Process, StartsThatFail) {
    fs::create_directories(root_ + "/drive_c/Dir");
    // A plain new file has no execute permission, which is what its row in the table depends on.
    std::ofstream(root_ + "/drive_c/Dir/data.exe") << "not a program";
    // A null app, line or dir is passed on to CreateProcessW as null.
    struct Case {
        const char16_t* app;
        const char16_t* line;
        DWORD flags;
        const char16_t* dir;
        DWORD error;
    };
    // A missing last component gives ERROR_FILE_NOT_FOUND, a missing directory before it
    // ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {u"C:\\Dir\\cardsvc.exe", nullptr, NORMAL_PRIORITY_CLASS, nullptr, ERROR_FILE_NOT_FOUND},
        {nullptr, u"C:\\Dir\\cardsvc.exe start", 0, nullptr, ERROR_FILE_NOT_FOUND},
        {nullptr, u"nothing_here", 0, nullptr, ERROR_FILE_NOT_FOUND},
        {u"C:\\NoDir\\cardsvc.exe", nullptr, 0, nullptr, ERROR_PATH_NOT_FOUND},
        {u"C:\\Dir\\data.exe", nullptr, 0, nullptr, ERROR_ACCESS_DENIED}, // not executable
        {u"C:\\Dir", nullptr, 0, nullptr, ERROR_ACCESS_DENIED},
        {u"Z:\\bin\\true", nullptr, 0x4 /* CREATE_SUSPENDED */, nullptr,
         ERROR_CALL_NOT_IMPLEMENTED},
        {u"Z:\\bin\\true", nullptr, 0, u"C:\\Missing", 267}, // ERROR_DIRECTORY
        {nullptr, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(winsim::narrow(k.app ? k.app : k.line ? k.line : u"(none)"));
        std::u16string line = k.line ? k.line : u"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // Cleared in each round, so that the error of the previous row cannot pass for this one.
        SetLastError(0);
        EXPECT_FALSE(CreateProcessW(k.app, k.line ? line.data() : nullptr, nullptr, nullptr, FALSE,
                                    k.flags, nullptr, k.dir, &si, &pi));
        EXPECT_EQ(GetLastError(), k.error);
    }
}

TEST_F(Process, ExitProcessWritesBufferedOutputAndEnds) {
    pid_t pid = testsupport::spawn_child("exit_process");
    // The exit code is the argument of ExitProcess, not a return value of the child's body.
    EXPECT_EQ(testsupport::wait_child(pid), 9);
    EXPECT_EQ(slurp(root_ + "/buffered"), "kept");
}

TEST_F(Process, ModuleFileNameSizes) {
    std::u16string path = self_;
    const DWORD len = static_cast<DWORD>(path.size());
    // Keeps the sizes 4 and 1 below truly too small for the path.
    ASSERT_GT(len, 4u);
    // Filled with '#' and longer than needed, so a write past the size given to the call shows up.
    std::vector<WCHAR> buf(len + 8, u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), len + 1), len);
    EXPECT_EQ(std::u16string(buf.data()), path);
    EXPECT_EQ(GetLastError(), 0u);

    // One short: truncated, still terminated, the size returned.
    for (DWORD size : {len, 4u, 1u}) {
        SCOPED_TRACE(size);
        std::fill(buf.begin(), buf.end(), u'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), size), size);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // Size 4 leaves three characters and the NUL; size 1 leaves just the NUL.
        EXPECT_EQ(std::u16string(buf.data()), path.substr(0, size - 1));
        EXPECT_EQ(buf[size], u'#');
    }
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf.data(), 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Version, SizesAndTheVersionAProgramWithoutManifestSees) {
    // The accepted sizes are 276, five DWORDs and 128 WCHARs (20 + 256), and 284 with the extra
    // fields. The values right next to both must be refused.
    for (DWORD size : {0u, 148u, 275u, 277u, 283u, 285u, 1000u}) {
        SCOPED_TRACE(size);
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = size;
        SetLastError(0);
        EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v)));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
    OSVERSIONINFOW v;
    // Filled with 0xAB so that a field the call leaves alone cannot look like a valid answer.
    std::memset(&v, 0xAB, sizeof v);
    v.dwOSVersionInfoSize = 276;
    ASSERT_TRUE(GetVersionExW(&v));
    // 6.2.9200 is what newer Windows versions report to a program without a manifest.
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 2u);
    EXPECT_EQ(v.dwBuildNumber, 9200u);
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.szCSDVersion[0], 0);

    OSVERSIONINFOEXW ex;
    std::memset(&ex, 0xAB, sizeof ex);
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_EQ(sizeof ex, 284u);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.wServicePackMajor, 0);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    EXPECT_EQ(ex.wReserved, 0);
}

TEST(Environment, NamesIgnoreCase) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"WinSim_Test_Var", u"v\u00e9"));
    WCHAR buf[16];
    // The length counts UTF-16 units: two here, although the value takes three bytes in UTF-8.
    EXPECT_EQ(GetEnvironmentVariableW(u"WINSIM_TEST_VAR", buf, 16), 2u);
    EXPECT_EQ(std::u16string(buf), u"v\u00e9");
    EXPECT_EQ(GetEnvironmentVariableW(u"winsim_test_var", buf, 2), 3u); // size with the NUL
    ASSERT_TRUE(SetEnvironmentVariableW(u"WINSIM_TEST_VAR", u"w"));     // same variable
    // The C environment holds the new value under the first spelling, so the second set did not
    // add another variable.
    EXPECT_STREQ(getenv("WinSim_Test_Var"), "w");
    // A null value deletes the variable, again by any spelling.
    ASSERT_TRUE(SetEnvironmentVariableW(u"winsim_test_var", nullptr));
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(u"WinSim_Test_Var", buf, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_EQ(getenv("WinSim_Test_Var"), nullptr);
    // A name cannot contain "=", which separates it from the value.
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
}

TEST(CommandLine, SplitsAsWindowsDoes) {
    using V = std::vector<std::u16string>;
    // In the third row the program ends at the first blank, after C:\a\"b. The quote in c" then
    // opens a quoted part that has no closing quote and runs to the end, giving "c d".
    const std::pair<std::u16string, V> cases[] = {
        {u"prog a b", V{u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" start", V{u"C:\\Program Files\\x.exe", u"start"}},
        {u"C:\\a\\\"b c\" d", V{u"C:\\a\\\"b", u"c d"}}, // no escapes in the program
        {u"p \"a b\"c d", V{u"p", u"a bc", u"d"}},
        {u"p a\\\\\\\"b", V{u"p", u"a\\\"b"}},   // 3 backslashes + quote: 1 and a quote
        {u"p a\\\\\"b c\"", V{u"p", u"a\\b c"}}, // 2 backslashes + quote: 1 and quoting
        {u"p a\\\\b", V{u"p", u"a\\\\b"}},       // backslashes alone are literal
        {u"p \"\" \"a\"\"b\"", V{u"p", u"", u"a\"b"}},
        {u"p   a\t\tb   ", V{u"p", u"a", u"b"}},
        {u" p", V{u"", u"p"}}, // a leading blank gives an empty program name
    };
    for (const auto& [line, want] : cases) {
        SCOPED_TRACE(winsim::narrow(line.c_str()));
        EXPECT_EQ(winsim::split_command_line(line), want);
        // Joining gives a line that splits the same way.
        if (!want[0].empty()) {
            // Compares the split arguments, not the text, as the joined line may be quoted
            // differently.
            EXPECT_EQ(winsim::split_command_line(winsim::join_command_line(want)), want);
        }
    }
}

} // namespace
