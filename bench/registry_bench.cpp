// What one registry value read costs, beside the Linux calls it is built on: a read checks
// the registry file with a stat and reads it again only when it changed.
#include "platform/src/registry/registry.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A machine root of its own holding a registry shaped like the system's, for one benchmark.
class BenchRoot {
  public:
    BenchRoot() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "winsim-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            root_ = tmpl;
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* prev = std::getenv("WINSIM_ROOT"))
            previous_ = prev;
        // The root has to be named before the first registry call, so that the keys below land in
        // this benchmark's own registry.
        setenv("WINSIM_ROOT", root_.c_str(), 1);
        HKEY k = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &k, nullptr);
        DWORD v = 42;
        // The value the read benchmarks query.
        RegSetValueExW(k, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        const char16_t path[] = u"C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\";
        // The size is in bytes and, as sizeof of the array, includes the terminating zero that
        // belongs to a REG_SZ.
        RegSetValueExW(k, u"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
        RegCloseKey(k);
        // Some neighbours, as the device tree gives the file.
        for (int i = 0; i < 32; ++i) {
            // The letter runs through A to Z and the digit counts the rounds, which keeps the 32
            // names distinct: 0 gives PortA0, 25 gives PortZ0, 26 gives PortA1 and 31 gives
            // PortF1.
            std::u16string key = u"SYSTEM\\CurrentControlSet\\Enum\\KRVPCARD_ENUM\\Port" +
                                 std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                 std::u16string(1, static_cast<char16_t>(u'0' + i / 26));
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr);
            // Ten bytes are the four characters of COM3 and the terminating zero, two bytes each.
            RegSetValueExW(k, u"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"COM3"), 10);
            RegSetValueExW(k, u"RxFIFO", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
            RegCloseKey(k);
        }
        // Asked for while WINSIM_ROOT names this root; the file benchmarks use the kept path.
        file_ = winsim::registry::registry_file();
    }
    ~BenchRoot() {
        // An empty previous_ stands for a variable that was not set, so it is removed instead of
        // being set to an empty string.
        if (previous_.empty())
            unsetenv("WINSIM_ROOT");
        else
            setenv("WINSIM_ROOT", previous_.c_str(), 1);
        std::error_code ec;
        // root_ is empty when mkdtemp failed, and then there is no directory to remove.
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }
    const std::string& file() const { return file_; }

  private:
    std::string root_, previous_, file_;
};

// The key is opened once outside the timed loop, so the figure holds the value query alone;
// compare RegOpen_Query_Close_dword.
void RegQueryValueExW_dword_open_key(benchmark::State& state) {
    BenchRoot root;
    HKEY k = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0, KEY_READ, &k);
    for (auto _ : state) {
        // size is both input and output of the query, so it is set again to the buffer's size for
        // each call.
        DWORD v = 0, size = sizeof v, type = 0;
        if (RegQueryValueExW(k, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS)
            state.SkipWithError("query failed");
        benchmark::DoNotOptimize(v);
    }
    RegCloseKey(k);
}
BENCHMARK(RegQueryValueExW_dword_open_key);

// The same query with the opening and closing of the key inside the timed loop; the difference
// from the benchmark above is the price of not keeping a key open.
void RegOpen_Query_Close_dword(benchmark::State& state) {
    BenchRoot root;
    for (auto _ : state) {
        HKEY k = nullptr;
        DWORD v = 0, size = sizeof v;
        // The query runs only when the open succeeded, since the second operand of the or is
        // skipped after a failure.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0, KEY_READ,
                          &k) != ERROR_SUCCESS ||
            RegQueryValueExW(k, u"Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) !=
                ERROR_SUCCESS)
            state.SkipWithError("open or query failed");
        RegCloseKey(k);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(RegOpen_Query_Close_dword);

// A change: file lock, new file, rename (for scale; the reads above are the frequent case).
void RegSetValueExW_dword(benchmark::State& state) {
    // Built anew on each call of the function and outside the timed loop, so its 33 keys cost the
    // figure nothing.
    BenchRoot root;
    HKEY k = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KARVO\\IOExpansionCard", 0, KEY_WRITE, &k);
    DWORD v = 0;
    for (auto _ : state) {
        // A new number each time, so that each set is a real change of the stored value: 1
        // replaces the 42 of the setup, then 2 replaces 1.
        ++v;
        if (RegSetValueExW(k, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                           sizeof v) != ERROR_SUCCESS)
            state.SkipWithError("set failed");
    }
    RegCloseKey(k);
}
BENCHMARK(RegSetValueExW_dword);

void posix_stat_registry_file(benchmark::State& state) {
    BenchRoot root;
    for (auto _ : state) {
        // The struct keyword is needed because stat is also the name of the function called below.
        struct stat st {};
        benchmark::DoNotOptimize(stat(root.file().c_str(), &st));
    }
}
BENCHMARK(posix_stat_registry_file);

void posix_open_read_close_small_file(benchmark::State& state) {
    BenchRoot root;
    // Placed beside the registry file, so both are on the same file system and the small file goes
    // with the root.
    const std::string small = std::filesystem::path(root.file()).parent_path() / "small.txt";
    int fd = open(small.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "42\n", 3) != 3)
        state.SkipWithError("cannot make the file");
    // Closed also when the write came up short; only a failed open leaves nothing to close.
    if (fd >= 0)
        close(fd);
    for (auto _ : state) {
        // Larger than the three bytes of the file, so one read takes it whole.
        char buf[16];
        int f = open(small.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(f, buf, sizeof buf));
        close(f);
    }
}
BENCHMARK(posix_open_read_close_small_file);

} // namespace
