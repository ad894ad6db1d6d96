/* A stand-in for syslog(3), preloaded into the backend: each line goes to the file named by
 * VORDA_SYSLOG_STANDIN as "TAG FACILITY PRIORITY text", with the tag and facility of the
 * program's openlog(3) (none: "-" and LOG_USER, as syslog(3) would take). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

static char g_tag[64] = "-";
static int g_facility = LOG_USER;

void openlog(const char* ident, int option, int facility)
{
    (void)option;
    snprintf(g_tag, sizeof(g_tag), "%s", ident ? ident : "-");
    if (facility != 0) {
        g_facility = facility;
    }
}

static void record(int priority, const char* format, va_list arguments)
{
    const char* path = getenv("VORDA_SYSLOG_STANDIN");
    FILE* file = path ? fopen(path, "a") : NULL;
    if (!file) {
        return;
    }
    const int facility = (priority & LOG_FACMASK) ? (priority & LOG_FACMASK) : g_facility;
    fprintf(file, "%s %d %d ", g_tag, facility >> 3, LOG_PRI(priority));
    vfprintf(file, format, arguments);
    fputc('\n', file);
    fclose(file);
}

void syslog(int priority, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    record(priority, format, arguments);
    va_end(arguments);
}

/* What syslog() becomes with _FORTIFY_SOURCE. */
void __syslog_chk(int priority, int flag, const char* format, ...)
{
    (void)flag;
    va_list arguments;
    va_start(arguments, format);
    record(priority, format, arguments);
    va_end(arguments);
}
