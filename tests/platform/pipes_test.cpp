/*
 * Checks the named pipes of the platform layer from both ends, with clients in the same process,
 * on other threads and in child processes. Results are boiled down to a success flag, an error and
 * a count, so that whole situations can be listed in tables and compared at once. Parent and
 * children coordinate through marker and log files under one root directory: one side touches a
 * file and the other polls for it. Later tests cover killed peers, full buffers, overlapped
 * requests, access lists and the switch between blocking and non-blocking mode.
 */
#include "platform/src/core/utf.h"
#include "platform/src/pipes/ends.h"
#include "platform/src/pipes/security.h"
#include "platform/win32.h"
#include "support.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::FreshRoot;
using testsupport::spawn_child;
using testsupport::wait_child;
using testsupport::wait_until;

// The service's pipes: duplex, overlapped, non-blocking byte pipes, five instances.
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
// PIPE_NOWAIT applies to the server's end. The clients' ends opened below still block, as the rows
// with a reading client show.
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT;

// The prefix is spelt with a capital P here and in lower case where tests write the name out, and
// both must reach the same pipe.
std::u16string pipe_path(const std::string& name) {
    return winsim::utf8_to_utf16("\\\\.\\Pipe\\" + name);
}

// Buffers are 8192 bytes in each direction, the size that the full-buffer tests count on. The 10
// is the default time-out in milliseconds, which NMPWAIT_USE_DEFAULT_WAIT picks up. Returns
// INVALID_HANDLE_VALUE on failure, with the reason in the last error.
HANDLE make_server(const std::string& name, DWORD max_instances = 5,
                   LPSECURITY_ATTRIBUTES sa = nullptr) {
    return CreateNamedPipeW(pipe_path(name).c_str(), kOpenMode, kPipeMode, max_instances, 8192,
                            8192, 10, sa);
}

// Does not wait for a free instance: when none is listening, it fails at once with
// ERROR_PIPE_BUSY. The handle is opened without FILE_FLAG_OVERLAPPED, so its reads and writes
// block.
HANDLE open_client(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(pipe_path(name).c_str(), access, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The tests and their child processes both build marker and log paths here, so they meet only if
// they run with the same WINSIM_ROOT. The variable has to be set, because a null result cannot be
// turned into a string.
std::string root_file(const std::string& name) {
    return std::string(std::getenv("WINSIM_ROOT")) + "/" + name;
}
void touch(const std::string& name) {
    std::ofstream(root_file(name)) << "x";
}
bool exists(const std::string& name) {
    return std::filesystem::exists(root_file(name));
}

// What a call gave: its result, the last error when it failed, and a count.
struct Outcome {
    // Equality covers the three fields, so a row that gives no count still requires n to be 0, and
    // a success requires error 0.
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD n = 0;
    bool operator==(const Outcome&) const = default;
};
// GoogleTest finds this by its name and argument type, and uses it to print both sides of a failed
// comparison.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << (o.ok ? "TRUE" : "FALSE") << " error " << o.error << " n " << o.n;
}
// Must be given the call's result before anything else can change the last error. On success the
// error is recorded as 0, whatever value an earlier call left behind.
Outcome result(BOOL ok, DWORD n = 0) {
    return {ok ? TRUE : FALSE, ok ? 0 : GetLastError(), n};
}

// Only the count matters here, so the bytes are dropped. The outcome is built before the buffer is
// freed, which keeps the last error that of ReadFile.
Outcome read_n(HANDLE h, DWORD size, OVERLAPPED* ov = nullptr) {
    std::vector<char> buf(size);
    DWORD n = 0;
    BOOL ok = ReadFile(h, buf.data(), size, &n, ov);
    return result(ok, n);
}
Outcome write_n(HANDLE h, DWORD size) {
    std::vector<char> buf(size, 'x');
    DWORD n = 0;
    BOOL ok = WriteFile(h, buf.data(), size, &n, nullptr);
    return result(ok, n);
}

// A client in another process, driven by steps: "open:NAME", "read:N", "write:N", "close",
// "touch:MARKER", "wait:MARKER". It logs the outcome of each step, one line each, to the
// file named by its first argument.
TEST_CHILD(pipe_client) {
    // args[0] names the log, so args[i] is step i and its outcome becomes line i of the log.
    // Row::step relies on this numbering from 1.
    std::ofstream log(root_file(args[0]), std::ios::app);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (size_t i = 1; i < args.size(); ++i) {
        // "write:12" splits into "write" and "12". "close" has no colon, so the search finds
        // nothing, the verb is the whole word and the argument stays empty.
        std::string verb = args[i].substr(0, args[i].find(':'));
        std::string arg = verb.size() < args[i].size() ? args[i].substr(verb.size() + 1) : "";
        // What is logged for a step that makes no pipe call, such as "touch".
        Outcome o{TRUE, 0, 0};
        if (verb == "open") {
            h = open_client(arg);
            o = result(h != INVALID_HANDLE_VALUE);
        } else if (verb == "read") {
            o = read_n(h, static_cast<DWORD>(std::stoul(arg)));
        } else if (verb == "write") {
            o = write_n(h, static_cast<DWORD>(std::stoul(arg)));
        } else if (verb == "close") {
            o = result(CloseHandle(h));
        } else if (verb == "touch") {
            touch(arg);
        } else if (verb == "wait") {
            o = result(wait_until([&] { return exists(arg); }, 30000));
        }
        // std::endl flushes the line, so the parent, which polls the file, sees a step as soon as
        // it is done. A step that blocks shows by its line not being there.
        log << o.ok << ' ' << o.error << ' ' << o.n << std::endl;
    }
    return 0;
}

// A log that does not exist yet gives an empty list, which a polling caller takes as no steps done
// so far.
std::vector<Outcome> read_log(const std::string& name) {
    std::vector<Outcome> out;
    std::ifstream in(root_file(name));
    Outcome o;
    while (in >> o.ok >> o.error >> o.n)
        out.push_back(o);
    return out;
}

// One row of the table: a pipe of its own, clients in child processes that stay until the
// row is done.
class Row {
  public:
    // The index keeps the rows apart within one root directory. Row 3 uses the pipe "pipe_row3",
    // the logs "row3-client0", "row3-client1" and so on, and the marker "row3-end".
    explicit Row(int index) : tag_("row" + std::to_string(index)), name_("pipe_" + tag_) {}
    ~Row() {
        // The marker has to come before the waiting, because it ends the last step of each client.
        // Without it the children would sit in that step for its full 30 seconds. The server
        // handles are closed last, after the clients are gone.
        touch(end_marker());
        for (pid_t p : children_)
            EXPECT_EQ(wait_child(p), 0);
        for (HANDLE h : handles_)
            CloseHandle(h);
    }

    const std::string& name() const { return name_; }
    // The row owns the returned handle and closes it at the end, so a test body must not close it
    // as well.
    HANDLE server() {
        HANDLE h = make_server(name_);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        handles_.push_back(h);
        return h;
    }
    // Starts a client that runs the steps and then keeps its handle until the row ends.
    // Returns the client's number, for log() and step().
    int client(std::vector<std::string> steps) {
        // The number is the child's place in children_, and the log name is derived from it too,
        // so it must be taken before the child is added.
        int k = static_cast<int>(children_.size());
        // The log name goes in front, as the child expects it first, and the wait for the end
        // marker goes last. It is this final step that keeps the client's handle open while the
        // row runs.
        steps.insert(steps.begin(), log_name(k));
        steps.push_back("wait:" + end_marker());
        children_.push_back(spawn_child("pipe_client", steps));
        return k;
    }
    // A client that has opened the row's pipe (and then ran the extra steps).
    int connected_client(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), "open:" + name_);
        int k = client(extra);
        // Waits for the last of the given steps, not just the open. With {"close"} the list is now
        // two long, so step 2, the close, has to be done and successful before the row goes on.
        EXPECT_TRUE(step(k, extra.size()).ok);
        return k;
    }
    // The outcome of a client's n-th step (from 1), once it has run.
    Outcome step(int k, size_t n) {
        // Polls the log, since the child runs on its own schedule. If the step does not come in
        // time, the outcome carries the error 0xFFFFFFFF, which no row expects.
        EXPECT_TRUE(wait_until([&] { return read_log(log_name(k)).size() >= n; }, 20000));
        auto log = read_log(log_name(k));
        return log.size() >= n ? log[n - 1] : Outcome{FALSE, 0xFFFFFFFF, 0};
    }
    // Looks once and does not wait, which makes it usable for showing that a step is still
    // blocked.
    bool step_done(int k, size_t n) { return read_log(log_name(k)).size() >= n; }
    pid_t pid(int k) const { return children_[static_cast<size_t>(k)]; }
    void keep(HANDLE h) { handles_.push_back(h); }

  private:
    std::string log_name(int k) const { return tag_ + "-client" + std::to_string(k); }
    std::string end_marker() const { return tag_ + "-end"; }

    std::string tag_, name_;
    std::vector<pid_t> children_;
    std::vector<HANDLE> handles_;
};

struct Case {
    const char* situation;
    // Sets up the situation, checks the steps on the way by itself, and returns the outcome of the
    // one call that the row is about.
    std::function<Outcome(Row&)> run;
    Outcome expected;
};

class Pipes : public FreshRoot {};

TEST_F(Pipes, EveryObservedRowOfTheNamedPipeTable) {
    const Case cases[] = {
        {"ConnectNamedPipe, fresh instance, no client",
         [](Row& r) { return result(ConnectNamedPipe(r.server(), nullptr)); },
         {FALSE, ERROR_PIPE_LISTENING}},
        {"its OVERLAPPED event while a client connects within 1000 ms: never signalled, "
         "Internal stays 0x103 (ok: signalled, error: Internal, n: the client connected)",
         [](Row& r) {
             // The connect fails at once on this non-blocking end, and the client that comes later
             // does not complete the request. That is why the whole second is expected to pass
             // without a signal.
             HANDLE s = r.server();
             OVERLAPPED ov{};
             ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
             Outcome c = result(ConnectNamedPipe(s, &ov));
             EXPECT_EQ(c, (Outcome{FALSE, ERROR_PIPE_LISTENING}));
             int k = r.client({"open:" + r.name()});
             DWORD w = WaitForSingleObject(ov.hEvent, 1000);
             CloseHandle(ov.hEvent);
             return Outcome{w == WAIT_OBJECT_0, static_cast<DWORD>(ov.Internal),
                            r.step_done(k, 1) && r.step(k, 1).ok};
         },
         {FALSE, STATUS_PENDING, 1}},
        {"ConnectNamedPipe, client connected",
         [](Row& r) {
             // The client can open the instance although the server has not called
             // ConnectNamedPipe yet: a newly created instance already listens.
             HANDLE s = r.server();
             r.connected_client();
             return result(ConnectNamedPipe(s, nullptr));
         },
         {FALSE, ERROR_PIPE_CONNECTED}},
        {"ConnectNamedPipe, client closed, not yet disconnected",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client({"close"});
             return result(ConnectNamedPipe(s, nullptr));
         },
         {FALSE, ERROR_NO_DATA}},
        {"first ConnectNamedPipe after DisconnectNamedPipe",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             // After a disconnect the instance takes no clients until the next connect. That
             // connect re-arms it and returns TRUE with nobody there, so TRUE does not mean that a
             // client has come.
             EXPECT_TRUE(DisconnectNamedPipe(s));
             return result(ConnectNamedPipe(s, nullptr));
         },
         {TRUE, 0}},
        {"second ConnectNamedPipe after DisconnectNamedPipe",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             EXPECT_TRUE(DisconnectNamedPipe(s));
             // This call re-armed the instance. The one after it finds it listening already, and
             // so fails as on a fresh instance.
             EXPECT_TRUE(ConnectNamedPipe(s, nullptr));
             return result(ConnectNamedPipe(s, nullptr));
         },
         {FALSE, ERROR_PIPE_LISTENING}},
        {"GetNamedPipeClientProcessId, fresh instance",
         [](Row& r) {
             ULONG pid = 0;
             return result(GetNamedPipeClientProcessId(r.server(), &pid));
         },
         {FALSE, ERROR_PIPE_NOT_CONNECTED}},
        {"GetNamedPipeClientProcessId, no client since the last disconnect",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             EXPECT_TRUE(DisconnectNamedPipe(s));
             ULONG pid = 0;
             return result(GetNamedPipeClientProcessId(s, &pid));
         },
         {FALSE, ERROR_PIPE_NOT_CONNECTED}},
        {"GetNamedPipeClientProcessId, client connected (n: 1 for the client's pid)",
         [](Row& r) {
             HANDLE s = r.server();
             int k = r.connected_client();
             ULONG pid = 0;
             BOOL ok = GetNamedPipeClientProcessId(s, &pid);
             // The count slot holds the comparison: 1 when the reported id is that of the child
             // process.
             return result(ok, pid == static_cast<ULONG>(r.pid(k)));
         },
         {TRUE, 0, 1}},
        {"GetNamedPipeClientProcessId, client closed, not disconnected (n: 1 for its pid)",
         [](Row& r) {
             HANDLE s = r.server();
             // The id outlasts the client's handle. It goes away only when the server disconnects,
             // as the row about the last disconnect shows.
             int k = r.connected_client({"close"});
             ULONG pid = 0;
             BOOL ok = GetNamedPipeClientProcessId(s, &pid);
             return result(ok, pid == static_cast<ULONG>(r.pid(k)));
         },
         {TRUE, 0, 1}},
        {"ReadFile 12 bytes, connected, no data",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             return read_n(s, 12);
         },
         {FALSE, ERROR_NO_DATA}},
        {"ReadFile 12 bytes, 5 bytes there",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client({"write:5"});
             return read_n(s, 12);
         },
         {TRUE, 0, 5}},
        {"ReadFile 12 bytes with an OVERLAPPED, 5 bytes there: no difference",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client({"write:5"});
             // No event is given. On this non-blocking end the call completes before it returns,
             // so the result can be taken directly.
             OVERLAPPED ov{};
             return read_n(s, 12, &ov);
         },
         {TRUE, 0, 5}},
        {"ReadFile 12 bytes, client closed",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client({"close"});
             return read_n(s, 12);
         },
         {FALSE, ERROR_BROKEN_PIPE}},
        {"ReadFile 12 bytes, listening",
         [](Row& r) { return read_n(r.server(), 12); },
         {FALSE, ERROR_PIPE_LISTENING}},
        {"ReadFile 12 bytes, after disconnect",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client({"write:5"});
             // The disconnect throws away the 5 unread bytes: the read after it reports the
             // missing connection, not data.
             EXPECT_TRUE(DisconnectNamedPipe(s));
             return read_n(s, 12);
         },
         {FALSE, ERROR_PIPE_NOT_CONNECTED}},
        {"WriteFile, connected",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             return write_n(s, 12);
         },
         {TRUE, 0, 12}},
        {"WriteFile, client closed",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client({"close"});
             return write_n(s, 12);
         },
         {FALSE, ERROR_NO_DATA}},
        {"WriteFile, listening",
         [](Row& r) { return write_n(r.server(), 12); },
         {FALSE, ERROR_PIPE_LISTENING}},
        {"WriteFile, after disconnect",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             EXPECT_TRUE(DisconnectNamedPipe(s));
             return write_n(s, 12);
         },
         {FALSE, ERROR_PIPE_NOT_CONNECTED}},
        {"WriteFile larger than the free outbound space takes what fits",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             // 8190 of the 8192 bytes are taken, so 2 are left. The next write of 12 still
             // succeeds but reports 2, so a writer has to look at the count and not just at the
             // result.
             EXPECT_EQ(write_n(s, 8190), (Outcome{TRUE, 0, 8190}));
             return write_n(s, 12);
         },
         {TRUE, 0, 2}},
        {"DisconnectNamedPipe on a listening instance",
         [](Row& r) { return result(DisconnectNamedPipe(r.server())); },
         {FALSE, ERROR_PIPE_LISTENING}},
        {"CancelIo on a listening instance",
         [](Row& r) { return result(CancelIo(r.server())); },
         {TRUE, 0}},
        {"6th instance of a name limited to 5",
         [](Row& r) {
             for (int i = 0; i < 5; ++i)
                 r.server();
             // Made outside the row, whose server() would report the expected failure as an error.
             HANDLE sixth = make_server(r.name());
             return result(sixth != INVALID_HANDLE_VALUE);
         },
         {FALSE, ERROR_PIPE_BUSY}},
        {"WaitNamedPipeW, no instance",
         [](Row& r) { return result(WaitNamedPipeW(pipe_path(r.name()).c_str(), 1000)); },
         {FALSE, ERROR_FILE_NOT_FOUND}},
        {"WaitNamedPipeW, all busy, the default time-out",
         [](Row& r) {
             r.server();
             r.connected_client();
             // The default is the 10 ms given when the pipe was created, so this times out
             // quickly. The connected client keeps its handle until the row ends, which keeps the
             // only instance busy.
             return result(WaitNamedPipeW(pipe_path(r.name()).c_str(), NMPWAIT_USE_DEFAULT_WAIT));
         },
         {FALSE, ERROR_SEM_TIMEOUT}},
        {"WaitNamedPipeW, one listening",
         [](Row& r) {
             r.server();
             // A fresh instance counts as listening, so the wait succeeds without any
             // ConnectNamedPipe.
             return result(WaitNamedPipeW(pipe_path(r.name()).c_str(), 1000));
         },
         {TRUE, 0}},
        {"client CreateFileW, all busy",
         [](Row& r) {
             r.server();
             r.connected_client();
             int k = r.client({"open:" + r.name()});
             return r.step(k, 1);
         },
         {FALSE, ERROR_PIPE_BUSY}},
        {"client CreateFileW, none exists",
         [](Row& r) {
             int k = r.client({"open:" + r.name()});
             return r.step(k, 1);
         },
         {FALSE, ERROR_FILE_NOT_FOUND}},
        {"client CreateFileW, disconnected but not re-armed",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             // Disconnected but not connected again: the name still exists, so a new client is
             // told that it is busy, not that it is missing.
             EXPECT_TRUE(DisconnectNamedPipe(s));
             int k = r.client({"open:" + r.name()});
             return r.step(k, 1);
         },
         {FALSE, ERROR_PIPE_BUSY}},
        {"client CreateFileW on a fresh instance before the server's ConnectNamedPipe: "
         "the server's next ConnectNamedPipe",
         [](Row& r) {
             HANDLE s = r.server();
             r.connected_client();
             return result(ConnectNamedPipe(s, nullptr));
         },
         {FALSE, ERROR_PIPE_CONNECTED}},
        {"client ReadFile with nothing there blocks, then returns what is there (3 of 12)",
         [](Row& r) {
             HANDLE s = r.server();
             int k = r.client({"open:" + r.name(), "read:12"});
             EXPECT_TRUE(r.step(k, 1).ok);
             // No second log line within 200 ms shows that the client is held in its read. Only
             // then does the server write, so the 3 bytes are what ends the wait.
             EXPECT_FALSE(wait_until([&] { return r.step_done(k, 2); }, 200));
             EXPECT_EQ(write_n(s, 3), (Outcome{TRUE, 0, 3}));
             return r.step(k, 2);
         },
         {TRUE, 0, 3}},
        {"server disconnects while the client reads",
         [](Row& r) {
             HANDLE s = r.server();
             int k = r.client({"open:" + r.name(), "read:12"});
             EXPECT_TRUE(r.step(k, 1).ok);
             // Checks that the read is under way before the disconnect, so that it is the
             // disconnect which has to wake it.
             EXPECT_FALSE(wait_until([&] { return r.step_done(k, 2); }, 200));
             EXPECT_TRUE(DisconnectNamedPipe(s));
             return r.step(k, 2);
         },
         {FALSE, ERROR_PIPE_NOT_CONNECTED}},
        {"server disconnects: every later client call (a write, then a read)",
         [](Row& r) {
             HANDLE s = r.server();
             // Steps by number: 1 opens, 2 waits for the marker, 3 writes and 4 reads. The marker
             // holds back steps 3 and 4 until the server has disconnected.
             int k = r.client(
                 {"open:" + r.name(), "wait:" + r.name() + "-gone", "write:12", "read:12"});
             // Here the server's own connect call tells when the client is in: it reports
             // listening until the open and connected after it.
             EXPECT_TRUE(wait_until([&] {
                 return ConnectNamedPipe(s, nullptr) == FALSE &&
                        GetLastError() == ERROR_PIPE_CONNECTED;
             }));
             EXPECT_TRUE(DisconnectNamedPipe(s));
             touch(r.name() + "-gone");
             EXPECT_EQ(r.step(k, 3), (Outcome{FALSE, ERROR_PIPE_NOT_CONNECTED, 0}));
             return r.step(k, 4);
         },
         {FALSE, ERROR_PIPE_NOT_CONNECTED}},
        {"server closes its handle: the client reads",
         [](Row& r) {
             // Created directly and not through server(), because the handle is closed in the
             // middle of the row and the row would close it again at its end.
             HANDLE s = make_server(r.name());
             int k = r.client({"open:" + r.name(), "wait:" + r.name() + "-closed", "read:12"});
             EXPECT_TRUE(r.step(k, 1).ok);
             CloseHandle(s);
             touch(r.name() + "-closed");
             return r.step(k, 3);
         },
         {FALSE, ERROR_BROKEN_PIPE}},
        {"server closes its handle: the client writes",
         [](Row& r) {
             HANDLE s = make_server(r.name());
             int k = r.client({"open:" + r.name(), "wait:" + r.name() + "-closed", "write:12"});
             EXPECT_TRUE(r.step(k, 1).ok);
             CloseHandle(s);
             touch(r.name() + "-closed");
             return r.step(k, 3);
         },
         {FALSE, ERROR_NO_DATA}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // Built anew for each case and destroyed before the next one, so its children have ended
        // and its pipe is closed by then.
        Row row(index++);
        EXPECT_EQ(c.run(row), c.expected);
    }
}

// ---- the service's connection cycle

// One pipe of a client slot as the service polls it: connect once, then ask for the
// client's process id until one is there.
struct PolledPipe {
    // Tracks one server end through its cycle. pending means that a connect has found the instance
    // listening, so later polls only ask for the process id. A pid other than 0 means that a
    // client has been found, and it is kept until rearm.
    HANDLE h;
    OVERLAPPED ov{};
    bool pending = false;
    ULONG pid = 0;

    // True once a client is found.
    bool poll() {
        // Once found, the client stays found without further calls, even if it closes in the
        // meantime.
        if (pid)
            return true;
        if (!pending) {
            // TRUE comes from the first connect after a disconnect, usually with no client there,
            // so pid stays 0 and this poll gives false. pending is still false, so the next poll
            // connects again and gets the listening or connected answer.
            if (ConnectNamedPipe(h, &ov)) {
                GetNamedPipeClientProcessId(h, &pid);
                return pid != 0;
            }
            // Listening is remembered, so that connect is not called again. Connected means a
            // client got in before the call, and its id can be read at once. After any other error
            // the next poll starts over with a connect.
            DWORD e = GetLastError();
            if (e == ERROR_PIPE_LISTENING)
                pending = true;
            else if (e == ERROR_PIPE_CONNECTED && GetNamedPipeClientProcessId(h, &pid))
                return true;
            return false;
        }
        return GetNamedPipeClientProcessId(h, &pid) != FALSE;
    }
    // The disconnect frees the instance from the old client. The cleared fields make the next poll
    // connect again, and that is what lets a new client in.
    void rearm() {
        EXPECT_TRUE(DisconnectNamedPipe(h));
        pending = false;
        pid = 0;
    }
};

const unsigned char kInit[12] = {0x11, 0, 0xFE, 0xAA, 1, 0, 0, 0, 0, 0, 0, 0};
const unsigned char kRequest[12] = {0x11, 0, 0x04, 0xAA, 0, 0, 0, 1, 0, 0, 0, 0};
const unsigned char kReply[12] = {0x11, 0, 0x04, 0xAA, 1, 0, 0, 1, 4, 0, 0, 0};

// A client as the bus pages open one: the service's pipe first, then, once its first
// packet is in, the request pipe; one request and its reply; then the process ends
// without closing anything.
TEST_CHILD(service_client) {
    // The names are seen from the service: the client reads from the "send" pipe and writes to the
    // "recv" pipe.
    std::u16string send = pipe_path("IO_Card_send_dll"), recv = pipe_path("IO_Card_recv_dll");
    // Each failing step has its own exit code, so the parent's comparison with 0 also shows how
    // far the client got.
    if (!WaitNamedPipeW(send.c_str(), 100))
        return 2;
    HANDLE in = CreateFileW(send.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return 4;
    unsigned char buf[12];
    DWORD n = 0;
    // Blocks until the service has written its first packet, which it does only after it has found
    // this client.
    if (!ReadFile(in, buf, 12, &n, nullptr) || n != 12 || std::memcmp(buf, kInit, 12) != 0)
        return 6;
    if (!WaitNamedPipeW(recv.c_str(), 1000))
        return 3;
    HANDLE out = CreateFileW(recv.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 5;
    if (!WriteFile(out, kRequest, 12, &n, nullptr) || n != 12)
        return 7;
    if (!ReadFile(in, buf, 12, &n, nullptr) || n != 12 || std::memcmp(buf, kReply, 12) != 0)
        return 8;
    return 0;
}

// Polls every few milliseconds, as the service's connection thread does every 100 ms.
template <class F> bool poll_until(F cond) {
    // The condition is tried before the first sleep, so one that already holds costs no delay.
    // Gives false when it has not held within 20 seconds.
    return wait_until(
        [&] {
            if (cond())
                return true;
            Sleep(5);
            return false;
        },
        20000);
}

TEST_F(Pipes, ServiceConnectionCycleServesOneClientAfterAnother) {
    PolledPipe send{make_server("IO_Card_send_dll")}, recv{make_server("IO_Card_recv_dll")};
    ASSERT_NE(send.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(recv.h, INVALID_HANDLE_VALUE);

    // The second round uses the same two server handles, so it passes only if rearm has returned
    // them to a state in which a new client can open them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first client" : "second client, after re-arming");
        pid_t child = spawn_child("service_client");
        ASSERT_TRUE(poll_until([&] { return send.poll(); }));
        EXPECT_EQ(send.pid, static_cast<ULONG>(child));
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(send.h, kInit, 12, &n, nullptr));
        EXPECT_EQ(n, 12u);

        ASSERT_TRUE(poll_until([&] { return recv.poll(); }));
        // Both pipes must report the same process, which is how the two connections are known to
        // belong to one client.
        EXPECT_EQ(recv.pid, send.pid);
        unsigned char buf[12] = {};
        // The server's end does not block, so a read before the request has arrived fails, and the
        // call is repeated until it succeeds.
        ASSERT_TRUE(poll_until([&] { return ReadFile(recv.h, buf, 12, &n, nullptr) != FALSE; }));
        EXPECT_EQ(n, 12u);
        EXPECT_EQ(std::memcmp(buf, kRequest, 12), 0);
        ASSERT_TRUE(WriteFile(send.h, kReply, 12, &n, nullptr));

        // Waiting for the process to end comes first: the checks below need its handles to be
        // closed already.
        EXPECT_EQ(wait_child(child), 0);
        // The client's process ended with both ends open: the server sees broken pipes.
        EXPECT_EQ(read_n(recv.h, 12), (Outcome{FALSE, ERROR_BROKEN_PIPE, 0}));
        EXPECT_EQ(write_n(send.h, 12), (Outcome{FALSE, ERROR_NO_DATA, 0}));
        // Both ends have to be re-armed, as each still belongs to the dead client and would refuse
        // the next one.
        send.rearm();
        recv.rearm();
    }
    CloseHandle(send.h);
    CloseHandle(recv.h);
}

// ---- instance limits, dead clients, full buffers, waits

TEST_CHILD(open_many) {
    std::vector<HANDLE> held;
    // An open that fails ends the child with 10 plus its index, so 12 would mean that the third
    // client was refused. The handles are kept so that the instances stay busy.
    for (int i = 0; i < std::stoi(args[0]); ++i) {
        HANDLE h = open_client("limited");
        if (h == INVALID_HANDLE_VALUE)
            return 10 + i;
        held.push_back(h);
    }
    touch("opened");
    wait_until([] { return exists("release"); }, 30000);
    // Tried while the five handles are still open, so the only right outcome is ERROR_PIPE_BUSY.
    HANDLE extra = open_client("limited");
    return extra == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY ? 0 : 1;
}

TEST_F(Pipes, FiveInstancesServeFiveClientsAndRefuseTheSixth) {
    std::vector<HANDLE> servers;
    for (int i = 0; i < 5; ++i) {
        servers.push_back(make_server("limited"));
        ASSERT_NE(servers.back(), INVALID_HANDLE_VALUE);
    }
    HANDLE sixth = make_server("limited");
    EXPECT_EQ(sixth, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    pid_t child = spawn_child("open_many", {"5"});
    ASSERT_TRUE(wait_until([] { return exists("opened"); }));
    // Each of the five instances must have got a client of its own: one left without would report
    // that it is listening.
    for (HANDLE s : servers)
        EXPECT_EQ(result(ConnectNamedPipe(s, nullptr)), (Outcome{FALSE, ERROR_PIPE_CONNECTED}));
    EXPECT_FALSE(WaitNamedPipeW(pipe_path("limited").c_str(), NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // Sent only after the checks above, because the child's exit closes its five ends and changes
    // what the servers see.
    touch("release");
    EXPECT_EQ(wait_child(child), 0); // the sixth client was refused

    // Closing one instance makes room for a new one; the name stays limited to five.
    CloseHandle(servers[0]);
    // The limit counts the instances that exist now. Closing one takes it from five to four, the
    // new one fills it up again, and the next attempt is refused.
    servers[0] = make_server("limited");
    EXPECT_NE(servers[0], INVALID_HANDLE_VALUE);
    EXPECT_EQ(make_server("limited"), INVALID_HANDLE_VALUE);
    for (HANDLE s : servers)
        CloseHandle(s);
}

TEST_CHILD(write_and_hang) {
    HANDLE h = open_client(args[0]);
    DWORD n = 0;
    if (h == INVALID_HANDLE_VALUE || !WriteFile(h, "hello", 5, &n, nullptr))
        return 1;
    // Touched after the write, so the parent does not kill the child before its 5 bytes are in the
    // pipe.
    touch("written");
    // pause returns after a handled signal, so the loop keeps the process and its open handle
    // alive until it is killed.
    for (;;)
        pause();
}

TEST_F(Pipes, AClientKilledWithSigkillLeavesABrokenPipe) {
    HANDLE s = make_server("victim");
    pid_t child = spawn_child("write_and_hang", {"victim"});
    ASSERT_TRUE(wait_until([] { return exists("written"); }));
    kill(child, SIGKILL);
    // SIGKILL is 9, so the expected status is 128 + 9 = 137. The test needs the process to be gone
    // before it reads from the pipe.
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);

    // What the client wrote before it died is still read; then the pipe is broken.
    EXPECT_EQ(read_n(s, 12), (Outcome{TRUE, 0, 5}));
    EXPECT_EQ(read_n(s, 12), (Outcome{FALSE, ERROR_BROKEN_PIPE, 0}));
    EXPECT_EQ(write_n(s, 12), (Outcome{FALSE, ERROR_NO_DATA, 0}));
    // With the dead client still attached, connect reports ERROR_NO_DATA, and the id query goes on
    // naming the killed process. Only the disconnect further down ends that state.
    EXPECT_EQ(result(ConnectNamedPipe(s, nullptr)), (Outcome{FALSE, ERROR_NO_DATA}));
    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(child));
    EXPECT_TRUE(DisconnectNamedPipe(s));
    EXPECT_TRUE(ConnectNamedPipe(s, nullptr));
    // Shows that the instance can be used again after a client that never closed its end.
    HANDLE next = open_client("victim");
    EXPECT_NE(next, INVALID_HANDLE_VALUE);
    CloseHandle(next);
    CloseHandle(s);
}

TEST_CHILD(serve_and_hang) {
    HANDLE s = make_server(args[0]);
    if (s == INVALID_HANDLE_VALUE)
        return 1;
    // The marker comes after the pipe has been created, so the parent's open cannot run ahead of
    // it.
    touch("serving");
    for (;;)
        pause();
}

TEST_F(Pipes, AServerKilledWhileTheClientReadsEndsTheReadWithABrokenPipe) {
    pid_t child = spawn_child("serve_and_hang", {"orphan"});
    ASSERT_TRUE(wait_until([] { return exists("serving"); }));
    HANDLE c = open_client("orphan");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    Outcome blocked;
    // The read may or may not have begun to block when the server is killed. The expected outcome
    // is the same, so the test does not need to know.
    std::thread reader([&] { blocked = read_n(c, 12); });
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);
    // The outcome is a plain struct written by the thread, so it may be looked at only after the
    // join.
    reader.join();
    EXPECT_EQ(blocked, (Outcome{FALSE, ERROR_BROKEN_PIPE, 0}));
    EXPECT_EQ(write_n(c, 12), (Outcome{FALSE, ERROR_NO_DATA, 0}));
    CloseHandle(c);
    // The dead server's instance is gone with it.
    EXPECT_FALSE(WaitNamedPipeW(pipe_path("orphan").c_str(), 1000));
    // ERROR_FILE_NOT_FOUND and not a time-out: the name no longer has any instance, so there is
    // nothing to wait for.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Pipes, AFullOutboundBufferTakesWhatFitsAndTheClientsReadsMakeRoom) {
    HANDLE s = make_server("full");
    HANDLE c = open_client("full");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    std::vector<unsigned char> sent(8192 + 100);
    // i * 7 cut to a byte goes through all 256 values before it repeats, so bytes that are lost or
    // shifted by less than 256 places show up in the final comparison.
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<unsigned char>(i * 7);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(s, sent.data(), 8000, &n, nullptr));
    EXPECT_EQ(n, 8000u);
    // 8192 - 8000 leaves 192 bytes, so that much of the 500 is taken and the rest is the caller's
    // to send again.
    ASSERT_TRUE(WriteFile(s, sent.data() + 8000, 500, &n, nullptr));
    EXPECT_EQ(n, 192u);
    // A full buffer is no error on a non-blocking end: the call succeeds with a count of 0.
    ASSERT_TRUE(WriteFile(s, sent.data() + 8192, 10, &n, nullptr));
    EXPECT_EQ(n, 0u);

    std::vector<unsigned char> got(8192 + 100);
    ASSERT_TRUE(ReadFile(c, got.data(), 100, &n, nullptr));
    EXPECT_EQ(n, 100u);
    // The client has read 100 bytes, so just 100 are free again. They continue at offset 8192, the
    // first byte that has not been accepted yet.
    ASSERT_TRUE(WriteFile(s, sent.data() + 8192, 100, &n, nullptr));
    EXPECT_EQ(n, 100u); // wraps around the end of the buffer
    DWORD total = 100;
    // The client's end blocks, so the loop has to stop at the expected total; one more read on the
    // empty pipe would wait for data that does not come.
    while (total < got.size() && ReadFile(c, got.data() + total, 5000, &n, nullptr))
        total += n;
    EXPECT_EQ(total, got.size());
    EXPECT_EQ(got, sent);
    // Starts at 1, so that the 0 checked below must have been written by the call.
    DWORD avail = 1;
    EXPECT_TRUE(PeekNamedPipe(c, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 0u);
    CloseHandle(c);
    CloseHandle(s);
}

TEST_F(Pipes, ABlockingClientWriteWaitsForRoomInTheServersBuffer) {
    // Buffers of 16 bytes against a write of 40: the writer cannot finish until the server has
    // read some of it.
    HANDLE s =
        CreateNamedPipeW(pipe_path("small").c_str(), kOpenMode, kPipeMode, 1, 16, 16, 10, nullptr);
    HANDLE c = open_client("small");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    Outcome w;
    std::thread writer([&] { w = write_n(c, 40); });
    DWORD total = 0;
    // The server's end does not block. A read that finds nothing gives a count of 0 and leaves the
    // total alone, so the polling adds up just the bytes that came.
    EXPECT_TRUE(wait_until([&] {
        Outcome r = read_n(s, 12);
        total += r.n;
        return total == 40;
    }));
    writer.join();
    EXPECT_EQ(w, (Outcome{TRUE, 0, 40}));
    CloseHandle(c);
    CloseHandle(s);
}

TEST_F(Pipes, WaitNamedPipeReturnsOnceAnInstanceListensAgain) {
    HANDLE s = make_server("waited");
    HANDLE c = open_client("waited");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    BOOL waited = FALSE;
    // The client holds the only instance, so the wait can end early only through the disconnect
    // and the connect that follow. Disconnecting alone would not do, as the instance listens again
    // only after the connect.
    std::thread waiter([&] { waited = WaitNamedPipeW(pipe_path("waited").c_str(), 20000); });
    EXPECT_TRUE(DisconnectNamedPipe(s));
    EXPECT_TRUE(ConnectNamedPipe(s, nullptr)); // listening again
    waiter.join();
    EXPECT_TRUE(waited);
    CloseHandle(c);
    CloseHandle(s);
}

TEST_F(Pipes, ABlockingServerWaitsForItsNextClientAndItsData) {
    HANDLE s =
        CreateNamedPipeW(pipe_path("blocking").c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    // A fresh instance listens from the start. This first client uses that up, so that the connect
    // further down really has to wait.
    HANDLE first = open_client("blocking");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DisconnectNamedPipe(s));
    CloseHandle(first);
    // Refused until the server's connect re-arms the instance; that connect then waits.
    EXPECT_EQ(open_client("blocking"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    Outcome connected, got;
    // Connect and read run one after the other on this thread, each blocking until the main thread
    // supplies a client and then its data.
    std::thread server([&] {
        connected = result(ConnectNamedPipe(s, nullptr));
        got = read_n(s, 12);
    });
    HANDLE c = INVALID_HANDLE_VALUE;
    // Repeated, because the server thread may not have reached its connect yet, and until then the
    // open is refused as busy.
    EXPECT_TRUE(wait_until([&] { return (c = open_client("blocking")) != INVALID_HANDLE_VALUE; }));
    EXPECT_EQ(write_n(c, 5), (Outcome{TRUE, 0, 5}));
    server.join();
    EXPECT_EQ(connected, (Outcome{TRUE, 0}));
    EXPECT_EQ(got, (Outcome{TRUE, 0, 5}));
    CloseHandle(c);
    CloseHandle(s);
}

// ---- calls and parameters outside the service's use

TEST_F(Pipes, UnsupportedAndInvalidParametersFailClearly) {
    struct Bad {
        const char* what;
        const char16_t* name;
        DWORD open, mode, instances;
        DWORD error;
    };
    // Message mode is refused as not implemented, while the bad access and instance values are
    // invalid parameters. 256 is one above the largest instance count the API defines, and a name
    // without the pipe prefix has an error of its own.
    const Bad bad[] = {
        {"message type", u"\\\\.\\pipe\\m", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1,
         ERROR_CALL_NOT_IMPLEMENTED},
        {"message read mode", u"\\\\.\\pipe\\m", PIPE_ACCESS_DUPLEX, PIPE_READMODE_MESSAGE, 1,
         ERROR_CALL_NOT_IMPLEMENTED},
        {"no access", u"\\\\.\\pipe\\m", 0, PIPE_NOWAIT, 1, ERROR_INVALID_PARAMETER},
        {"no instances", u"\\\\.\\pipe\\m", PIPE_ACCESS_DUPLEX, PIPE_NOWAIT, 0,
         ERROR_INVALID_PARAMETER},
        {"256 instances", u"\\\\.\\pipe\\m", PIPE_ACCESS_DUPLEX, PIPE_NOWAIT, 256,
         ERROR_INVALID_PARAMETER},
        {"not a pipe name", u"\\\\.\\m", PIPE_ACCESS_DUPLEX, PIPE_NOWAIT, 1, ERROR_INVALID_NAME},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_EQ(CreateNamedPipeW(b.name, b.open, b.mode, b.instances, 0, 0, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), b.error);
    }

    // Names are case-insensitive; a client's end is not a server's.
    HANDLE s = make_server("Mixed_Case");
    // Differs from the server's name in case only, so a successful open shows that both spellings
    // name one pipe.
    HANDLE c = open_client("MIXED_case");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    // A client's end is a pipe, but not one that can be connected, hence ERROR_INVALID_FUNCTION.
    // The event below is no pipe at all and gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(result(ConnectNamedPipe(c, nullptr)), (Outcome{FALSE, ERROR_INVALID_FUNCTION}));
    // The flag asks to be the first instance of the name. One exists already, again in another
    // spelling of the prefix, so this is denied although the limit of five has not been reached.
    EXPECT_EQ(result(CreateNamedPipeW(u"\\\\.\\pipe\\Mixed_Case",
                                      kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, kPipeMode, 5, 8192,
                                      8192, 10, nullptr) != INVALID_HANDLE_VALUE),
              (Outcome{FALSE, ERROR_ACCESS_DENIED}));
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(result(ConnectNamedPipe(event, nullptr)), (Outcome{FALSE, ERROR_INVALID_HANDLE}));
    CloseHandle(event);
    CloseHandle(c);
    CloseHandle(s);
}

TEST_F(Pipes, OneWayPipesRefuseTheOtherDirection) {
    // Inbound means from client to server. The forbidden direction is tried at both ends: the
    // client may not read and the server may not write.
    HANDLE in = CreateNamedPipeW(pipe_path("inbound").c_str(), PIPE_ACCESS_INBOUND, kPipeMode, 1,
                                 64, 64, 10, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_client("inbound"), INVALID_HANDLE_VALUE); // reading is not allowed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Asking for write access alone succeeds, so the refusal above was about the access asked for
    // and not about the instance.
    HANDLE c = open_client("inbound", GENERIC_WRITE);
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(write_n(c, 4), (Outcome{TRUE, 0, 4}));
    EXPECT_EQ(read_n(c, 4), (Outcome{FALSE, ERROR_ACCESS_DENIED, 0}));
    EXPECT_EQ(write_n(in, 4), (Outcome{FALSE, ERROR_ACCESS_DENIED, 0}));
    EXPECT_EQ(read_n(in, 4), (Outcome{TRUE, 0, 4}));
    CloseHandle(c);
    CloseHandle(in);
}

TEST_F(Pipes, OverlappedResultsOfCompletedAndPendingCalls) {
    HANDLE s = make_server("ov");
    OVERLAPPED connect{};
    connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(s, &connect));
    // Overwritten by the read's result below, so the later comparison with 7 cannot pass on this
    // value.
    DWORD n = 99;
    EXPECT_EQ(result(GetOverlappedResult(s, &connect, &n, FALSE)),
              (Outcome{FALSE, ERROR_IO_INCOMPLETE}));
    EXPECT_FALSE(HasOverlappedIoCompleted(&connect));
    // Someone else sets the event: the connect is still not complete.
    SetEvent(connect.hEvent);
    // Even with the wait flag the call does not trust the event: it looks at the request's own
    // state, which is still pending.
    EXPECT_EQ(result(GetOverlappedResult(s, &connect, &n, TRUE)),
              (Outcome{FALSE, ERROR_IO_INCOMPLETE}));
    // Succeeds although no request is held on this non-blocking end, and it does not stop the
    // instance from listening, as the open that follows shows.
    EXPECT_TRUE(CancelIo(s));

    HANDLE c = open_client("ov");
    EXPECT_EQ(write_n(c, 7), (Outcome{TRUE, 0, 7}));
    OVERLAPPED rd{};
    // Manual reset, so the wait that checks the signal does not use it up before
    // GetOverlappedResult waits on the same event.
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(read_n(s, 12, &rd), (Outcome{TRUE, 0, 7}));
    EXPECT_EQ(WaitForSingleObject(rd.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(s, &rd, &n, TRUE));
    EXPECT_EQ(n, 7u);
    CloseHandle(rd.hEvent);
    CloseHandle(connect.hEvent);
    CloseHandle(c);
    CloseHandle(s);
}

// An OVERLAPPED as Windows leaves it: a request resets the event and marks Internal
// STATUS_PENDING when it is issued; one that completes at once sets Internal to 0, the
// count and the event; one that fails at once leaves it pending and the event reset.
TEST_F(Pipes, AnOverlappedRequestResetsItsEventAndStaysPendingUnlessItCompletes) {
    struct Case {
        const char* what;
        // A case that opens a client stores it through the pointer, so the loop can close it after
        // the checks. The others leave it invalid.
        std::function<Outcome(HANDLE server, HANDLE* client, OVERLAPPED* ov)> call;
        Outcome outcome;
        ULONG_PTR internal;
        bool signalled;
    };
    const Case cases[] = {
        {"ConnectNamedPipe, listening",
         [](HANDLE s, HANDLE*, OVERLAPPED* ov) { return result(ConnectNamedPipe(s, ov)); },
         {FALSE, ERROR_PIPE_LISTENING},
         STATUS_PENDING,
         false},
        {"ConnectNamedPipe, client connected",
         [](HANDLE s, HANDLE* c, OVERLAPPED* ov) {
             *c = open_client("ovr");
             return result(ConnectNamedPipe(s, ov));
         },
         {FALSE, ERROR_PIPE_CONNECTED},
         STATUS_PENDING,
         false},
        {"ReadFile, nothing there",
         [](HANDLE s, HANDLE* c, OVERLAPPED* ov) {
             *c = open_client("ovr");
             return read_n(s, 12, ov);
         },
         {FALSE, ERROR_NO_DATA},
         STATUS_PENDING,
         false},
        {"ReadFile, 5 bytes there",
         [](HANDLE s, HANDLE* c, OVERLAPPED* ov) {
             *c = open_client("ovr");
             write_n(*c, 5);
             return read_n(s, 12, ov);
         },
         {TRUE, 0, 5},
         0,
         true},
        {"WriteFile, listening",
         [](HANDLE s, HANDLE*, OVERLAPPED* ov) {
             // Calls WriteFile directly, because write_n passes no OVERLAPPED.
             DWORD n = 0;
             BOOL ok = WriteFile(s, "abc", 3, &n, ov);
             return result(ok, n);
         },
         {FALSE, ERROR_PIPE_LISTENING},
         STATUS_PENDING,
         false},
        {"WriteFile, client connected",
         [](HANDLE s, HANDLE* c, OVERLAPPED* ov) {
             *c = open_client("ovr");
             DWORD n = 0;
             BOOL ok = WriteFile(s, "abc", 3, &n, ov);
             return result(ok, n);
         },
         {TRUE, 0, 3},
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE s = make_server("ovr");
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        HANDLE client = INVALID_HANDLE_VALUE;
        OVERLAPPED ov{};
        // An auto-reset event signalled before the call, and a stale completion.
        ov.hEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
        // Neither 0 nor STATUS_PENDING, so a call that leaves the field alone fails the check
        // whichever value the case expects.
        ov.Internal = 0x1234;
        EXPECT_EQ(c.call(s, &client, &ov), c.outcome);
        EXPECT_EQ(ov.Internal, c.internal);
        EXPECT_EQ(HasOverlappedIoCompleted(&ov), c.internal != STATUS_PENDING);
        // The event is auto-reset and starts signalled, so a case that expects no signal proves
        // that the call reset it. This look also consumes the signal.
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0, c.signalled);
        if (c.outcome.ok) {
            DWORD n = 0;
            // The signal has been consumed just above, so with the wait flag set this returns only
            // because the request is already marked complete.
            EXPECT_TRUE(GetOverlappedResult(s, &ov, &n, TRUE));
            EXPECT_EQ(n, c.outcome.n);
        }
        CloseHandle(ov.hEvent);
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        CloseHandle(s);
    }
}

// A peek tells a server end with a client from one without: only a connected end, or one
// whose client has closed, can be peeked at.
TEST_F(Pipes, APeekAtTheServerEndTellsWhetherAClientIsThere) {
    HANDLE s = make_server("peek");
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // Passes no buffer, so the peek reports how much is there and takes nothing out of the pipe.
    auto peek = [&] {
        DWORD available = 0;
        BOOL ok = PeekNamedPipe(s, nullptr, 0, nullptr, &available, nullptr);
        return result(ok, available);
    };
    EXPECT_EQ(peek(), (Outcome{FALSE, ERROR_BAD_PIPE}));
    HANDLE c = open_client("peek");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_EQ(peek(), (Outcome{TRUE, 0, 0}));
    write_n(c, 3);
    EXPECT_EQ(peek(), (Outcome{TRUE, 0, 3}));
    CloseHandle(c);
    // Data outlives the client: the 3 unread bytes can still be seen after the close. Once they
    // are read, the answer changes to a broken pipe.
    EXPECT_EQ(peek(), (Outcome{TRUE, 0, 3}));
    read_n(s, 3);
    EXPECT_EQ(peek(), (Outcome{FALSE, ERROR_BROKEN_PIPE}));
    ASSERT_TRUE(DisconnectNamedPipe(s));
    // Back to the answer for an end without a client. The broken state belonged to the old
    // connection and went away with the disconnect.
    EXPECT_EQ(peek(), (Outcome{FALSE, ERROR_BAD_PIPE}));
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr)); // re-armed: listening again
    EXPECT_EQ(peek(), (Outcome{FALSE, ERROR_BAD_PIPE}));
    CloseHandle(s);
}

// The switch that makes the process-id query answer as it does under Wine, for tests of
// code that must not take that answer for a client.
TEST_F(Pipes, TheListeningPidSwitchAnswersForAnInstanceWithoutAClient) {
    HANDLE s = make_server("pid");
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    ULONG pid = 0;
    EXPECT_EQ(result(GetNamedPipeClientProcessId(s, &pid)),
              (Outcome{FALSE, ERROR_PIPE_NOT_CONNECTED}));
    // While this is on, an instance without a client succeeds in the query. Before any client has
    // come, the id is merely required not to be this process's own.
    winsim::pipes::set_pid_of_listening_instance(true);
    EXPECT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_NE(pid, GetCurrentProcessId());
    // The client is opened by the test's own process, so its id is known and can be compared after
    // it has gone.
    HANDLE c = open_client("pid");
    ASSERT_NE(c, INVALID_HANDLE_VALUE);
    CloseHandle(c);
    ASSERT_TRUE(DisconnectNamedPipe(s));
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    // Listening again, and answering with the client that has gone.
    EXPECT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    EXPECT_EQ(pid, GetCurrentProcessId());
    // Turning it off restores the refusal for the same instance, which shows that the answer
    // depends on the switch and not on a stored client.
    winsim::pipes::set_pid_of_listening_instance(false);
    EXPECT_EQ(result(GetNamedPipeClientProcessId(s, &pid)),
              (Outcome{FALSE, ERROR_PIPE_NOT_CONNECTED}));
    CloseHandle(s);
}

// ---- security descriptors

TEST(PipeSecurity, SddlAccessListsMapToTheOwnerAndOtherUsers) {
    using winsim::PipeAccess;
    // Only these two bits are compared, so other rights that a generic or hexadecimal mask brings
    // along do not matter.
    constexpr uint32_t kRW = winsim::kPipeReadData | winsim::kPipeWriteData;
    struct Sddl {
        const char16_t* text;
        bool parses;
        uint32_t others_rw; // of read and write data
        uint32_t owner_rw;
    };
    // WD and AU grant to the owner and other users alike, OW and CO to the owner alone, SY and BA
    // to neither. Order counts: a denied GW before GA leaves just reading. An inherit-only entry
    // (IO) grants nothing, nor does a list without entries. The texts refused include an owner
    // part, an audit list, an object entry, a full account SID, an unknown right and a missing
    // parenthesis.
    const Sddl cases[] = {
        {u"D:(A;OICI;GRGW;;;AU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", true, kRW, kRW},
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", true, 0, 0},
        {u"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)", true, 0, kRW},
        {u"D:(A;;GR;;;WD)(A;;FA;;;CO)", true, winsim::kPipeReadData, kRW},
        {u"D:(D;;GW;;;WD)(A;;GA;;;WD)", true, winsim::kPipeReadData, winsim::kPipeReadData},
        {u"D:(A;;0x12019f;;;AU)", true, kRW, kRW},
        {u"D:(A;IO;GA;;;WD)", true, 0, 0},
        {u"D:", true, 0, 0},
        {u"", true, winsim::kPipeReadData, kRW}, // no access list: the default
        {u"O:SYD:(A;;GA;;;WD)", false, 0, 0},
        {u"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", false, 0, 0},
        {u"D:(OA;;GA;;;WD)", false, 0, 0},
        {u"D:(A;SA;GA;;;WD)", false, 0, 0},
        {u"D:(A;;XY;;;WD)", false, 0, 0},
        {u"D:(A;;GA;;;WD", false, 0, 0},
        {u"S:(AU;SA;GA;;;WD)", false, 0, 0},
    };
    for (const Sddl& c : cases) {
        SCOPED_TRACE(winsim::utf16_to_utf8(c.text));
        PSECURITY_DESCRIPTOR sd = nullptr;
        ULONG size = 0;
        BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &sd,
                                                                       &size);
        ASSERT_EQ(ok != FALSE, c.parses);
        // A text that cannot be read must fail as a whole and not give a partial list, so there is
        // no descriptor to examine or free.
        if (!ok) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            continue;
        }
        EXPECT_GT(size, 0u);
        PipeAccess a;
        ASSERT_TRUE(winsim::pipe_access_of(sd, &a));
        EXPECT_EQ(a.others & kRW, c.others_rw);
        EXPECT_EQ(a.owner & kRW, c.owner_rw);
        // LocalFree returns null on success, so this also checks that the descriptor came from the
        // matching allocator.
        EXPECT_EQ(LocalFree(sd), nullptr);
    }
}

// Opens the pipe as an ordinary user (nobody), which root can become.
TEST_CHILD(open_as_nobody) {
    // The group has to change first, because once the user is no longer root the process may not
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        return 100;
    HANDLE h = open_client(args[0]);
    // An exit status holds 8 bits, which is enough for ERROR_ACCESS_DENIED, 5. The 100 above tells
    // a failed change of user from a refused open.
    return h != INVALID_HANDLE_VALUE ? 0 : static_cast<int>(GetLastError());
}

TEST_F(Pipes, TheAccessListDecidesWhetherOtherUsersMayOpenThePipe) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // The other user must be able to pass through the root directory, or the open would fail there
    // and say nothing about the access list.
    chmod(root_.c_str(), 0755);
    struct Grant {
        const char16_t* sddl;
        const char* name;
        mode_t mode;
        int nobody_result;
    };
    // The file mode is open to others as soon as they have any right, so "readonly" has 0666 as
    // well. Its client is still refused, because open_client asks for reading and writing and the
    // list grants others just reading.
    const Grant grants[] = {
        {u"D:(A;OICI;GRGW;;;AU)(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", "shared", 0666, 0},
        {u"D:(A;;GA;;;SY)(A;;GA;;;BA)", "private", 0600, ERROR_ACCESS_DENIED},
        {u"D:(A;;GR;;;WD)(A;;GA;;;BA)", "readonly", 0666, ERROR_ACCESS_DENIED},
    };
    for (const Grant& g : grants) {
        SCOPED_TRACE(g.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(g.sddl, SDDL_REVISION_1,
                                                                         &sd, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        HANDLE s = make_server(g.name, 5, &sa);
        // Freed as soon as the pipe exists, so the checks below hold only if the pipe no longer
        // needs the descriptor.
        LocalFree(sd);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        struct stat st {};
        std::string upper = g.name;
        // The table file is named after the pipe in capitals, so "shared" is found at
        // pipes/SHARED.tbl.
        for (auto& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        ASSERT_EQ(stat((root_ + "/pipes/" + upper + ".tbl").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, g.mode);
        EXPECT_EQ(wait_child(spawn_child("open_as_nobody", {g.name})), g.nobody_result);
        CloseHandle(s);
    }
}

} // namespace

namespace {

// A blocking server end opened for overlapped I/O, as a server that waits for its clients
// and requests with WaitForMultipleObjects has it.
HANDLE make_waiting_server(const std::string& name) {
    // With PIPE_WAIT and an OVERLAPPED, a call that cannot finish at once fails with
    // ERROR_IO_PENDING and completes later through its event. The server ends made by make_server
    // report their state at once instead.
    return CreateNamedPipeW(pipe_path(name).c_str(), kOpenMode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 5, 8192, 8192, 10,
                            nullptr);
}

// The result of a pending operation once its event is set (generous deadline).
Outcome completed(HANDLE h, OVERLAPPED* ov) {
    // An event that is never set gives WAIT_TIMEOUT as the error, so a request that hangs shows as
    // a wrong outcome. Once the event is set, the result is fetched without waiting.
    if (WaitForSingleObject(ov->hEvent, 10000) != WAIT_OBJECT_0)
        return {FALSE, WAIT_TIMEOUT, 0};
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(h, ov, &n, FALSE);
    return result(ok, n);
}

} // namespace

// On a blocking overlapped server end, a connect without a client and a read without data
// stay pending, and end as Windows ends them: a client or data comes, the client closes, the
// server disconnects, or the issuing thread cancels.
TEST_F(Pipes, PendingConnectsAndReadsOfABlockingOverlappedServerEnd) {
    struct Case {
        const char* what;
        bool connect; // the pending operation is the connect, else a 12-byte read
        // The one action that should end the pending request. It takes the client by pointer, so
        // that the case which closes it can mark it invalid and the loop does not close it twice.
        std::function<void(HANDLE server, HANDLE* client)> then;
        Outcome outcome;
    };
    const Case cases[] = {
        {"connect, then a client opens",
         true,
         [](HANDLE, HANDLE* c) { *c = open_client("pend"); },
         {TRUE, 0, 0}},
        {"connect, then CancelIo",
         true,
         [](HANDLE s, HANDLE*) { CancelIo(s); },
         {FALSE, ERROR_OPERATION_ABORTED, 0}},
        {"read, then 5 bytes come", false, [](HANDLE, HANDLE* c) { write_n(*c, 5); }, {TRUE, 0, 5}},
        {"read, then 20 bytes come: the 12 asked for",
         false,
         [](HANDLE, HANDLE* c) { write_n(*c, 20); },
         {TRUE, 0, 12}},
        {"read, then the client closes",
         false,
         [](HANDLE, HANDLE* c) {
             CloseHandle(*c);
             *c = INVALID_HANDLE_VALUE;
         },
         {FALSE, ERROR_BROKEN_PIPE, 0}},
        {"read, then the server disconnects",
         false,
         [](HANDLE s, HANDLE*) { DisconnectNamedPipe(s); },
         {FALSE, ERROR_PIPE_NOT_CONNECTED, 0}},
        {"read, then CancelIo",
         false,
         [](HANDLE s, HANDLE*) { CancelIo(s); },
         {FALSE, ERROR_OPERATION_ABORTED, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE s = make_waiting_server("pend");
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        HANDLE client = INVALID_HANDLE_VALUE;
        // The request writes to this struct and to the buffer after the call has returned, so both
        // have to live until its completion has been seen.
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        char buffer[12] = {};
        BOOL ok;
        if (c.connect) {
            ok = ConnectNamedPipe(s, &ov);
        } else {
            // Opened before the read is issued, so the read waits for data on a live connection
            // and not for a client.
            client = open_client("pend");
            // The count pointer is null because nothing has been read yet; the number comes from
            // GetOverlappedResult after completion. With 20 bytes written, the 12-byte buffer
            // limits it to 12.
            ok = ReadFile(s, buffer, sizeof buffer, nullptr, &ov);
        }
        EXPECT_EQ(result(ok), (Outcome{FALSE, ERROR_IO_PENDING}));
        EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
        DWORD n = 0;
        EXPECT_EQ(result(GetOverlappedResult(s, &ov, &n, FALSE)),
                  (Outcome{FALSE, ERROR_IO_INCOMPLETE}));
        // Runs on the thread that issued the request, as CancelIo only cancels the calling
        // thread's own requests.
        c.then(s, &client);
        EXPECT_EQ(completed(s, &ov), c.outcome);
        if (client != INVALID_HANDLE_VALUE)
            CloseHandle(client);
        CloseHandle(ov.hEvent);
        CloseHandle(s);
    }
}

// A server end switched to non-blocking once its client is there writes what fits and
// never holds the writer; switched back, its next connect waits again.
TEST_F(Pipes, SetNamedPipeHandleStateSwitchesBetweenWaitingAndNonBlocking) {
    HANDLE s = make_waiting_server("mode");
    HANDLE c = open_client("mode");
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    // From here the same handle answers at once: the read without data fails with ERROR_NO_DATA
    // where it would have stayed pending, and the write of 9000 takes the 8192 bytes that fit.
    ASSERT_TRUE(SetNamedPipeHandleState(s, &mode, nullptr, nullptr));
    EXPECT_EQ(read_n(s, 12), (Outcome{FALSE, ERROR_NO_DATA, 0}));
    EXPECT_EQ(write_n(s, 9000), (Outcome{TRUE, 0, 8192}));
    DWORD collect = 1;
    // Only the mode can be changed; a collection count is refused as not implemented.
    EXPECT_EQ(result(SetNamedPipeHandleState(s, nullptr, &collect, nullptr)),
              (Outcome{FALSE, ERROR_CALL_NOT_IMPLEMENTED}));
    mode = PIPE_READMODE_BYTE | PIPE_WAIT;
    ASSERT_TRUE(SetNamedPipeHandleState(s, &mode, nullptr, nullptr));
    CloseHandle(c);
    ASSERT_TRUE(DisconnectNamedPipe(s));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // In non-blocking mode the first connect after a disconnect would return TRUE at once. Pending
    // here shows that the handle really is back in waiting mode, and the open that follows
    // completes it.
    EXPECT_EQ(result(ConnectNamedPipe(s, &ov)), (Outcome{FALSE, ERROR_IO_PENDING}));
    c = open_client("mode");
    EXPECT_EQ(completed(s, &ov), (Outcome{TRUE, 0, 0}));
    CloseHandle(c);
    CloseHandle(ov.hEvent);
    CloseHandle(s);
}
