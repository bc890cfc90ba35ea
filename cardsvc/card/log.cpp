#include "cardsvc/card/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

const char default_log_path[] =
    "C:\\Program Files (x86)\\KARVO\\IoExpansionCard\\pcie_io_card_log.txt";

int log_enabled = 0;

namespace {

CRITICAL_SECTION log_lock;

const char kSeparator[] = "------------------------";
const char kTempName[] = "Temp.txt";

// The log is shared with other processes (a console verb and the service) without locks:
// text mode, appending, no share restriction.
FILE* open_shared(const char* path) {
    return _fsopen(path, "a+", _SH_DENYNO);
}

// The log opened for one record, fully buffered in `buffer`, which holds the whole record,
// so that the record's flush is one write.
FILE* open_record_stream(const char* path, std::vector<char>* buffer) {
    FILE* f = open_shared(path);
    if (f)
        setvbuf(f, buffer->data(), _IOFBF, buffer->size());
    return f;
}

void add_line(std::string* record, const char* label, const char* text) {
    record->append(label);
    record->append(text);
    record->push_back('\n');
}

// fgets that also tells how many bytes it read, so a line holding NUL bytes (a file whose
// tail was zero-filled by a crash) is measured right.
bool read_line(FILE* f, char* buffer, size_t size, size_t* len) {
    std::memset(buffer, 1, size);
    if (!fgets(buffer, static_cast<int>(size), f))
        return false;
    size_t end = size - 1;
    while (end > 0 && buffer[end] != '\0')
        --end;
    *len = end;
    return true;
}

// Copies the records that start within the last kLogKeepSize bytes of the log to Temp.txt,
// then puts Temp.txt in the log's place. A line cut by the seek, and anything before the
// first separator, is dropped. Closes the log. The log is replaced only when everything
// kept was written to Temp.txt; otherwise it stays as it was and the next record tries
// again.
void rotate(FILE* log, const char* log_path) {
    FILE* temp = open_shared(kTempName);
    if (!temp) {
        fclose(log);
        return;
    }
    // The kept part starts on a whole line only if the byte before it ends a line.
    fseek(log, -(kLogKeepSize + 1), SEEK_END);
    bool at_line_start = fgetc(log) == '\n';
    fseek(log, -kLogKeepSize, SEEK_END);
    char line[1024];
    size_t len;
    bool copying = false;
    bool written = true;
    while (written && read_line(log, line, sizeof line, &len)) {
        bool complete = len > 0 && line[len - 1] == '\n';
        size_t text_len = complete ? len - 1 : len;
        // Only a whole line can be the separator; the tail of a long line never is.
        if (!copying && at_line_start && complete && text_len == sizeof kSeparator - 1 &&
            std::memcmp(line, kSeparator, text_len) == 0)
            copying = true;
        if (copying) {
            // A line longer than the buffer arrives in pieces: only its last piece ends
            // the line, so it is copied unchanged.
            written = fwrite(line, 1, len, temp) == len && fflush(temp) == 0;
        }
        at_line_start = complete;
    }
    // A log that ends inside a line (a writer that died in the middle of one) gets its
    // line break, so that the next record's separator starts a line of its own.
    if (written && copying && !at_line_start)
        written = fputc('\n', temp) != EOF && fflush(temp) == 0;
    bool read_whole = !ferror(log);
    fclose(log);
    if (fclose(temp) != 0)
        written = false;
    if (!written || !read_whole)
        return;
    if (DeleteFileA(log_path))
        MoveFileA(kTempName, log_path);
}

} // namespace

void init_log() {
    log_enabled = 1;
    InitializeCriticalSection(&log_lock);
}

void init_obj_header(obj_header* header, const char* obj_name) {
    std::memset(header, 0, sizeof *header);
    std::strncpy(header->obj_name, obj_name, sizeof header->obj_name - 1);
    std::strncpy(header->log_path, default_log_path, sizeof header->log_path - 1);
}

void write_log_record(const char* call, const char* message, const obj_header* header,
                      const char* section) {
    if (log_enabled != 1)
        return;
    EnterCriticalSection(&log_lock);
    char stamp[1024];
    time_t now = time(nullptr);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&now));
    // The six lines go to the file in one write: a record of the service and one of a
    // console verb written at the same moment then follow each other whole, where lines
    // written one by one would interleave and leave both unreadable.
    std::string record;
    record.reserve(1024);
    add_line(&record, "", kSeparator);
    add_line(&record, "", stamp);
    add_line(&record, "File Name:\t", header->obj_name);
    add_line(&record, "Section:\t", section);
    add_line(&record, "Call:\t\t", call);
    add_line(&record, "Message:\t", message);

    std::vector<char> buffer(std::max<size_t>(BUFSIZ, record.size() + 1));
    FILE* f = open_record_stream(header->log_path, &buffer);
    if (!f) {
        LeaveCriticalSection(&log_lock);
        return;
    }
    fseek(f, 0, SEEK_END);
    if (ftell(f) >= kLogRotateSize) {
        rotate(f, header->log_path);
        f = open_record_stream(header->log_path, &buffer);
        if (!f) {
            printf("Fail to open file: %s\n", header->log_path);
            LeaveCriticalSection(&log_lock);
            return;
        }
    }
    fwrite(record.data(), 1, record.size(), f);
    fflush(f);
    fclose(f);
    LeaveCriticalSection(&log_lock);
}

int format_log_message(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, kLogMessageSize, format, args);
    va_end(args);
    return n;
}

namespace {

constexpr DWORD kRepeatRecordMs = 1000;

void log_left_out(log_repeat_filter* f, const char* format, const obj_header* header,
                  const char* section) {
    char message[kLogMessageSize] = {};
    format_log_message(message, format, f->message, f->left_out);
    write_log_record(f->call, message, header, section);
    f->left_out = 0;
    f->last_record_ms = GetTickCount();
}

} // namespace

void log_failure(log_repeat_filter* f, const char* call, const char* message,
                 const obj_header* header, const char* section) {
    bool same = f->failing && std::strncmp(f->call, call, sizeof f->call) == 0 &&
                std::strncmp(f->message, message, sizeof f->message) == 0;
    if (same) {
        ++f->left_out;
        if (GetTickCount() - f->last_record_ms >= kRepeatRecordMs)
            log_left_out(f, "%s (%u more left out)", header, section);
        return;
    }
    if (f->failing && f->left_out > 0)
        log_left_out(f, "%s (%u more left out)", header, section);
    f->failing = true;
    std::strncpy(f->call, call, sizeof f->call - 1);
    f->call[sizeof f->call - 1] = '\0';
    std::strncpy(f->message, message, sizeof f->message - 1);
    f->message[sizeof f->message - 1] = '\0';
    f->left_out = 0;
    write_log_record(call, message, header, section);
    f->last_record_ms = GetTickCount();
}

void log_failure_end(log_repeat_filter* f, const obj_header* header, const char* section) {
    if (!f->failing)
        return;
    log_left_out(f, "%s ended (%u more left out)", header, section);
    f->failing = false;
}
