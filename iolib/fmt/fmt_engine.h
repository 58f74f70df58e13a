// Entry points of the formatted-I/O engines for the exported calls of vorn32.
//
// The engine calls never throw: they return the number of conversions done and store the
// error number (0 = none) in *error (error may be null). Reaching the end of an input
// message early is no error. The block calls throw the error number as an int and set
// their out-values first. Session-mode calls expect the session lock to be held.
//
// Error numbers: 5 null destination or bad argument, 9 no memory, 13 format, 15 time-out
// (the buffer of that direction is discarded first), 16 overflow, 17 I/O, or any number the
// session's raw write or read returns.
#pragma once

#include "fmt_stream.h"

// isprintf/isvprintf: output into out without a size limit, NUL-terminated; a null out is 5.
int fmt_sprintf(char* out, const char* format, fmt_args& args, int* error) noexcept;
// isscanf/isvscanf: in is one message whose last character carries END; a null in is 5.
int fmt_sscanf(const char* in, const char* format, fmt_args& args, int* error) noexcept;

// iprintf/ivprintf and iscanf/ivscanf on a session's buffers.
int fmt_printf(fmt_stream& stream, const char* format, fmt_args& args, int* error);
int fmt_scanf(fmt_stream& stream, const char* format, fmt_args& args, int* error);
// ipromptf/ivpromptf: drops the rest of an earlier reply, prints, sends without END, scans;
// the scan continues in the same arguments. Returns the conversions of both halves.
int fmt_promptf(fmt_stream& stream, const char* write_format, const char* read_format,
                fmt_args& args, int* error);

// ifwrite: throws 5 for null bytes, else the write error; *count (may be null) receives the
// bytes handled before the failing one.
void fmt_fwrite(fmt_stream& stream, const char* bytes, unsigned long length, int end,
                unsigned long* count);
// ifread: termination is the session's termination character (0..255) when enabled, else -1.
// Throws 5 for a null buffer, else the read error (then *reason is 0, *count the bytes copied).
void fmt_fread(fmt_stream& stream, char* buffer, unsigned long size, int termination, int* reason,
               unsigned long* count);
// iflush: throws 5 for a bad mask, else the error of sending or discarding.
void fmt_flush(fmt_stream& stream, int mask);
// isetbuf: throws 5 without mask bit 1 or 2, 9 when a buffer cannot be allocated (the old
// one is kept), or the error of sending the old write buffer.
void fmt_setbuf(fmt_stream& stream, int mask, int size);
// isetubuf: as fmt_setbuf with the caller's buffer; size 0 or a null buffer throws 5.
void fmt_setubuf(fmt_stream& stream, int mask, int size, char* buffer);
