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
#include <memory>
#include <string>

class SerialDevice;

// Binds COM1 to its host device. A device that cannot be opened (missing, in use by another
// program) ends the program with one line naming it and the reason, and status 1. com1_close
// lets what is still queued go out, puts the device's settings back and lets it go. com1_try_open
// binds it too, but returns false with that line in `reason` instead of ending the program. All
// may be called again.
void com1_open();
bool com1_try_open(std::string* reason);
void com1_close();

// The host device that is COM1, as FWRITER_COM1 names it (default /dev/ttyS0).
std::string com1_path();
// The result-record file of FWRITER_RESULT; empty for none.
std::string result_file_path();

// For tests: the device that com1_open opens, instead of the kernel's termios device (nullptr:
// the termios device again).
void com1_use_device_maker(std::unique_ptr<SerialDevice> (*maker)());
