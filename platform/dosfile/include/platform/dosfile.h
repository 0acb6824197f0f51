#pragma once
// DOS files and paths on the host.
//
// A DOS path "C:\FLASH\PROG1.HEX" maps to a host path: the drive letter to the directory in
// FWRITER_DRIVE_C (default the current directory), backslashes to separators, and every
// component that exists on the host is found whatever the case of its name. A path without a
// drive letter is relative to the current directory (rooted: to the current drive's root).
//
// Text mode, reading: CR bytes are dropped and 0x1A ends the file. Text mode, writing: LF is
// written as CR LF. Binary mode passes bytes unchanged.
#include <cstddef>
#include <string>

enum class DosOpen {
    read_text,          // read only, text mode
    read_binary,        // read only, no translation
    read_write_binary,  // read and write an existing file, no translation
    write_create,       // write, created when missing, never truncated, no translation
    create_text,        // create or replace, write only, text mode
};

// Host path for a DOS path (no file-system access beyond the case-blind lookup).
std::string dos_host_path(const char* dos_path);

int dos_open(const char* dos_path, DosOpen mode);  // handle >= 0, or -1
// Bytes read, fewer than n only at the end of the file (0 there); -1 when a read fails, also
// after bytes of the same call were read.
int dos_read(int handle, void* buffer, size_t n);
int dos_write(int handle, const void* data, size_t n);  // bytes taken (n), or -1 on error
long dos_seek(int handle, long offset);                 // from the start; new offset or -1
long dos_size(int handle);                              // the file's length (seek from the end), or -1
int dos_close(int handle);                              // 0, or -1 when a write-back failed
