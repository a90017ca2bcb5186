#pragma once

// Stand-in for the system log that a plug-in inside the audio server writes to.

extern "C" {

enum SysLogLevel : int { kSysLogDefault = 0, kSysLogError = 1 };

// Writes one printf-style line to the system log.
void sys_log(SysLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
