/*
 * Switches a terminal to key mode through termios and back, with both functions sharing the modes
 * and descriptor kept from the first successful call.
 */
#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios g_saved;
int g_fd = -1;
volatile sig_atomic_t g_have_saved = 0;

}  // namespace

bool term_enter_key_mode(int fd)
{
    if (!isatty(fd))
        return false;
    if (!g_have_saved) {
        if (tcgetattr(fd, &g_saved) != 0)
            return false;
        g_fd = fd;
        // Set only after g_saved and g_fd are filled, because term_restore_modes uses both once it
        // sees this flag.
        g_have_saved = 1;
    }
    termios key_mode = g_saved;
    key_mode.c_lflag &= ~(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    key_mode.c_lflag |= ISIG;
    key_mode.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &key_mode) == 0;
}

void term_restore_modes()
{
    // TCSANOW: a handler must not wait for output that may never drain.
    if (g_have_saved)
        tcsetattr(g_fd, TCSANOW, &g_saved);
}
