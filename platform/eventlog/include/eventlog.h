/* The system log: one line per event, under the reporting source's name.
   Lines go to syslog as one datagram to /dev/log, without openlog, so the calling
   program's own log identity stays as it was. With VORN_EVENTLOG_FILE set they are
   appended to that file instead. Control characters in the text are escaped. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Reports one event under the source name; type as on Windows (4 = information,
   2 = warning, 1 = error). Returns 1 when the line was written, 0 otherwise. */
int eventlog_report(const char* source, int type, uint32_t event_id, const char* text);
#ifdef __cplusplus
}
#endif
