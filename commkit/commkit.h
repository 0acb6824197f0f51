#pragma once
// The comm kit: a small serial library for the PC's COM ports that owns the UART, its interrupt
// and the receive and transmit buffers. The UART is programmed through the I/O ports; reception
// and transmission both run from the port's interrupt (received data and transmitter empty), so
// the caller never waits for the line except when it fills the transmit buffer.
//
// A port is opened once with PortOpenKit and used through the function pointers of its record
// until port_close. Every call returns 0 or a non-negative value on success and one of the
// negative statuses below on failure; nothing is thrown, nothing is allocated.
//
// The door of commkit/: used by fwriterk's line (line/rsintv_commkit.cpp) and its tests; it uses
// only the machine's ports and vectors and COM1's wiring (platform/).
#include <cstdint>

// Buffer sizes of every port, each way.
inline constexpr int _DefaultRXBufferSize = 1050;
inline constexpr int _DefaultTXBufferSize = 1050;

// Statuses.
enum : int16_t {
    KIT_OK = 0,
    KIT_GENERAL_ERROR = -1,    // the port is not open (never opened, failed, or closed)
    KIT_BAD_PORT = -2,         // no such port on this machine (only port 0, COM1, is wired)
    KIT_BAD_BAUD = -3,         // the rate gives no divisor of the 115200 bit/s clock (2..115200)
    KIT_BAD_PARITY = -4,       // not one of N, O, E, M, S
    KIT_BAD_WORD_LENGTH = -5,  // not 5 to 8 data bits
    KIT_BAD_STOP_BITS = -6,    // not 1 or 2 stop bits
    KIT_PORT_IN_USE = -7,      // the port is already open
    KIT_RX_EMPTY = -8,         // read_char: nothing received
    KIT_TX_FULL = -9,          // write_char: the transmit buffer is full; try again
    KIT_TX_TIMEOUT = -10,      // write_char: full, and the transmitter has taken nothing for
                               // KIT_TX_TIMEOUT_MS
    KIT_NO_DEVICE = -11,       // the port is wired to no device: it could not be opened or is held
                               // by another program
};

inline constexpr int KIT_TX_TIMEOUT_MS = 2000;

// The port record. The first four members are the caller's; the rest is the kit's own.
struct PORT {
    int16_t status;                        // KIT_OK while open; the failure of the open otherwise
    int (*read_char)(PORT* port);          // the oldest received byte 0..255, or KIT_RX_EMPTY
    int (*write_char)(PORT* port, int c);  // KIT_OK when c is queued, or KIT_TX_FULL, ...
    int (*port_close)(PORT* port);         // drains the transmitter, puts the UART back; KIT_OK

    int number;  // 0 for COM1
    bool open;
};

// Opens `port` (0 = COM1) at `baud` bit/s with parity 'N', 'O', 'E', 'M' or 'S', `word_length`
// data bits and `stop_bits` stop bits, for interrupt-driven reception and transmission, DTR and
// RTS raised. A record comes back in every case; its status is negative when the open failed
// (a port wired to no device also gets one line on standard error naming the device and why
// it could not be opened).
PORT* PortOpenKit(int port, long baud, char parity, int word_length, int stop_bits);

// 0 while received bytes wait, 1 when none does, KIT_GENERAL_ERROR when the port is not open.
int IsRXEmpty(PORT* port);

// Drops every received byte that waits; KIT_OK, or KIT_GENERAL_ERROR when the port is not open.
int ClearRXBuffer(PORT* port);
