/*
 * Reads and sets a terminal's line settings with the kernel's termios2 requests, fetching the
 * present settings first each time so that a change leaves the other flags as they were.
 */
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "line/host_termios.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace linetest {

bool read_host_line(int fd, HostLine* line)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    line->out_rate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5: line->data_bits = 5; break;
    case CS6: line->data_bits = 6; break;
    case CS7: line->data_bits = 7; break;
    default: line->data_bits = 8; break;
    }
    line->parity = t.c_cflag & PARENB;
    line->odd = t.c_cflag & PARODD;
    line->two_stop_bits = t.c_cflag & CSTOPB;
    line->canonical = t.c_lflag & ICANON;
    return true;
}

bool set_host_cooked(int fd, uint32_t rate)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_lflag |= ICANON | ECHO;
    t.c_cflag &= ~(CSIZE | CBAUD | (CBAUD << IBSHIFT) | CSTOPB);
    // BOTHER, in the output and the input field, makes the kernel take c_ospeed and c_ispeed as
    // plain numbers: 4800 means 4800 bit/s.
    t.c_cflag |= CS7 | PARENB | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace linetest
