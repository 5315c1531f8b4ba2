/*
 * Formats events into single stdout lines and keeps the running failure count; Report and Fail
 * share Format and Emit, and Fail also increments the counter.
 */
#include "report.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

int s_failures;

std::string Format(const char *format, va_list args)
{
    // Details longer than 8191 characters are cut, as vsnprintf keeps room for the terminator.
    char buffer[8192];
    vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

// Carriage returns are dropped and line feeds escaped, so a CR LF pair comes out as one "\n".
void Emit(const char *kind, const std::string &details)
{
    std::string line = kind;
    line += ": ";
    for (char c : details) {
        if (c == '\r')
            continue;
        if (c == '\n')
            line += "\\n";
        else if (c == '\t')
            line += "\\t";
        else
            line += c;
    }
    line += '\n';
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

} // namespace

void Report(const char *kind, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string details = Format(format, args);
    va_end(args);
    Emit(kind, details);
}

void Fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string details = Format(format, args);
    va_end(args);
    ++s_failures;
    Emit("failure", details);
}

int FailureCount()
{
    return s_failures;
}

std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

std::string HrText(long hr)
{
    char text[16];
    // The cast prints a negative HRESULT as its bit pattern: E_FAIL gives 0x80004005.
    snprintf(text, sizeof text, "0x%08lX", (unsigned long)hr);
    return text;
}
