#include "terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios g_saved;
termios g_key_mode;
int g_fd = -1;
volatile sig_atomic_t g_have_saved = 0;
volatile sig_atomic_t g_in_key_mode = 0;  // key mode is the program's until the modes are put back

// TCSANOW throughout: a handler must not wait for output that may never drain.
void set_modes(const termios& modes)
{
    tcsetattr(g_fd, TCSANOW, &modes);
}

}  // namespace

bool term_enter_key_mode(int fd)
{
    if (!isatty(fd))
        return false;
    if (!g_have_saved) {
        if (tcgetattr(fd, &g_saved) != 0)
            return false;
        g_fd = fd;
        g_have_saved = 1;
    }
    g_key_mode = g_saved;
    g_key_mode.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    g_key_mode.c_lflag |= ISIG;
    g_key_mode.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    g_key_mode.c_cc[VMIN] = 1;
    g_key_mode.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &g_key_mode) != 0)
        return false;
    g_in_key_mode = 1;
    return true;
}

void term_restore_modes()
{
    // Cleared first: a stop that comes in between no longer takes key mode back.
    g_in_key_mode = 0;
    if (g_have_saved)
        set_modes(g_saved);
}

bool term_leave_for_stop()
{
    // In the background the terminal is the shell's already.
    if (!g_in_key_mode || tcgetpgrp(g_fd) != getpgrp())
        return false;
    set_modes(g_saved);
    return true;
}

bool term_take_back_after_stop()
{
    if (!g_in_key_mode)
        return false;
    // Continued in the background, this stops the program again (SIGTTOU) until it is brought
    // to the foreground, where it completes.
    set_modes(g_key_mode);
    return true;
}
