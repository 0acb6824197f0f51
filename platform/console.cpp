// The console: opening, and putting the terminal back.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/console_internal.h"
#include "platform/restore.h"
#include "platform/terminal.h"

namespace {

volatile sig_atomic_t g_opened = 0;
volatile sig_atomic_t g_styled = 0;  // an escape sequence for colour or cursor has been sent
bool g_input_is_terminal = false;

void flush_at_exit()
{
    con_flush();
}

}  // namespace

namespace console_detail {

void ensure_open()
{
    if (!g_opened)
        con_open();
}

void mark_styled()
{
    ensure_open();
    g_styled = 1;
}

bool input_is_terminal()
{
    return g_input_is_terminal;
}

}  // namespace console_detail

void con_open()
{
    if (g_opened)
        return;
    g_opened = 1;
    g_input_is_terminal = term_enter_key_mode(console_detail::kInputFd);
    restore_register(con_restore);
    restore_register_exit_flush(con_flush);
    // Registered after the restore's own exit hook, so it runs before it: the last output
    // reaches the screen before the colours and the cursor are put back.
    atexit(flush_at_exit);
}

void con_restore()
{
    term_restore_modes();
    if (g_styled) {
        static const char normal[] = "\x1b[0m\x1b[?25h";
        (void)!write(console_detail::kOutputFd, normal, sizeof normal - 1);
    }
}
