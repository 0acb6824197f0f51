#pragma once
// How the machine is wired to the host, set in the environment of the process, the way an
// emulator's configuration names the host device that is its COM1:
//
//   FWRITER_COM1            the host serial device that is COM1 (default /dev/ttyS0)
//   FWRITER_COM1_PACED      0: a pseudo-terminal runs at the raw byte path (tests, benchmarks);
//                           every device keeps the line's pace otherwise
//   FWRITER_TRACE           a file that receives a time-stamped trace of every byte on COM1
//   FWRITER_RESULT          a file that receives a result record (a JSON line) for each item
//                           2 to 7 and the progress of the writes (default: none)
// The drives (FWRITER_DRIVE_A .. _Z) are the DOS files' own business: platform/dosfile.h.
#include <cstdint>
#include <memory>
#include <string>

class SerialDevice;

// COM1's cable. The program's start plugs it in once the parameter file is read (a wrong file
// ends the program before COM1 is touched; item 5 too finds COM1 there) and its end pulls it out;
// the line drivers find COM1 as it is wired and only program the UART.
//
// com1_open binds COM1 to its host device. A device that cannot be opened (missing, in use by
// another program) leaves COM1 without one, and com1_is_open then gives the one line that names
// the device and the reason, for the line driver to show when it opens the line: the own UART's
// driver through com1_require_open, which ends the program with that line and status 1, the comm
// kit as a failed open. com1_close lets what is still queued go out, puts the device's settings
// back and lets it go. All may be called again.
void com1_open();
bool com1_is_open(std::string* reason);
void com1_require_open();
void com1_close();

// Whether COM1's host device is away now and how often it has gone since com1_open (nothing
// gone while COM1 has no device).
struct Com1Presence {
    bool gone = false;
    uint64_t losses = 0;
};
Com1Presence com1_presence();

// The host device that is COM1, as FWRITER_COM1 names it (default /dev/ttyS0).
std::string com1_path();
// The result-record file of FWRITER_RESULT; empty for none.
std::string result_file_path();

// For tests: the device that com1_open opens, instead of the kernel's termios device (nullptr:
// the termios device again).
void com1_use_device_maker(std::unique_ptr<SerialDevice> (*maker)());
