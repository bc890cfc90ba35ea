// The service's log file: six-line records appended by every object of the service and by
// the console verbs, rotated when the file reaches 500 MiB.
#pragma once

#include "platform/win32.h"

#include <cstddef>

// The leading record of every service object: who writes a log record, and where to.
struct obj_header {
    char obj_name[128];
    char log_path[512];
};

extern const char default_log_path[];

// A record is written only while this is 1; set at process entry.
extern int log_enabled;

// Rotation: a file of kLogRotateSize bytes or more keeps the records that start within its
// last kLogKeepSize bytes.
constexpr long kLogRotateSize = 524288000L;
constexpr long kLogKeepSize = 262144000L;
constexpr size_t kLogMessageSize = 512;

// Enables logging and creates the process-wide log lock. Called once at process entry.
void init_log();

// Clears the header and fills in the object's name and the default log path.
void init_obj_header(obj_header* header, const char* obj_name);

// Appends one record; silently dropped when logging is off or the file cannot be opened.
void write_log_record(const char* call, const char* message, const obj_header* header,
                      const char* section);

// printf-style formatting into a caller's 512-byte message buffer (at most 511 characters).
int format_log_message(char* buffer, const char* format, ...);

// A run of identical failures that one thread logs again at every poll: the first record
// of the run is written, then at most one a second that tells how many were left out since
// the record before, and one when the failures end. Owned by the one thread that logs
// through it.
struct log_repeat_filter {
    bool failing;
    char call[128];
    char message[kLogMessageSize];
    unsigned left_out;
    DWORD last_record_ms;
};

// A failure: a record of its own unless it repeats the run's failure within a second of
// the run's last record. A different failure starts a new run.
void log_failure(log_repeat_filter* filter, const char* call, const char* message,
                 const obj_header* header, const char* section);

// The operation succeeded: a run of failures, if one was on, ends with a record.
void log_failure_end(log_repeat_filter* filter, const obj_header* header, const char* section);
