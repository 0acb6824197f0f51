// The line operations on the comm kit. The line always runs with even parity and one stop bit,
// whatever the parameter file says of parity and stop bits; BITLENGTH is the number of data bits.
#include <cstdio>

#include "line/rsintv_commkit.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/restore.h"

namespace {

constexpr int kCom1 = 0;
constexpr char kEvenParity = 'E';
constexpr int kOneStopBit = 1;

// What the send does with a status other than "queued" or "full": the byte is lost, the
// exchange runs into its time-out.
void report_transmit_error(int status)
{
    switch (status) {
    case KIT_TX_TIMEOUT: con_puts("Tx Time Out\n"); break;
    case KIT_GENERAL_ERROR: con_puts("General Tx Error\n"); break;
    default: break;
    }
}

}  // namespace

PORT* com_port = nullptr;

int16_t pc_v_rsinit()
{
    com_port = PortOpenKit(kCom1, BAUDRATE, kEvenParity, BITLENGTH, kOneStopBit);
    if (com_port->status < 0) {
        con_printf("Failed to open com port. Status = %d\n", com_port->status);
        restore_exit(1);
    }
    return 0;
}

void pc_v_rsstop()
{
    com_port->port_close(com_port);
}

int16_t rxcheck()
{
    return IsRXEmpty(com_port) == 0 ? 1 : 0;
}

int16_t rxreceive()
{
    return static_cast<int16_t>(com_port->read_char(com_port));
}

void rxflush()
{
    ClearRXBuffer(com_port);
}

int16_t sndstart(uint8_t c)
{
    // A full buffer drains from the kit's transmit interrupt: ask again until there is room,
    // idle in between (the next handled interrupt ends the idle).
    int status;
    while ((status = com_port->write_char(com_port, c)) == KIT_TX_FULL)
        machine_idle(-1);
    if (status == KIT_OK)
        return 1;
    report_transmit_error(status);
    return 0;
}

void txflash()
{
    // The kit sends what it holds from its own transmit interrupt.
}

void tick_send(uint8_t c)
{
    // Inside the tick the kit's transmit interrupt cannot run, so a full buffer stays full:
    // the byte of this tick is skipped (at line rates below about 10,700 bit/s the tick queues
    // more requests than the line carries).
    const int status = com_port->write_char(com_port, c);
    if (status != KIT_OK && status != KIT_TX_FULL && status != KIT_TX_TIMEOUT)
        report_transmit_error(status);
}
