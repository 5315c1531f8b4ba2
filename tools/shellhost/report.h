// The host's event log: one line per event on stdout, flushed at once so
// that a test reading the pipe sees each event as it happens.
#ifndef SHELLHOST_REPORT_H
#define SHELLHOST_REPORT_H

#include <string>

// Prints "kind: details" (printf-style details). Line breaks inside the
// details are written as "\n" so that every event stays on one line.
void Report(const char *kind, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Reports and counts a failure; the exit status is 1 once any was counted.
void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
int FailureCount();

std::string Quoted(const std::string &text);
std::string HrText(long hr);

#endif
