// The console: opening, and putting the terminal back at the end and for a stop.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/restore.h"

#include "console_internal.h"
#include "terminal.h"

namespace {

volatile sig_atomic_t g_opened = 0;
volatile sig_atomic_t g_styled = 0;  // an escape sequence for colour or cursor has been sent
volatile sig_atomic_t g_cursor_hidden = 0;
volatile sig_atomic_t g_colour = -1;  // the attribute set last; -1 before the first
bool g_input_is_terminal = false;

constexpr char kNormalScreen[] = "\x1b[0m\x1b[?25h";
constexpr char kHideCursor[] = "\x1b[?25l";

void flush_at_exit()
{
    con_flush();
}

void put_back_screen()
{
    if (g_styled)
        (void)!write(console_detail::kOutputFd, kNormalScreen, sizeof kNormalScreen - 1);
}

// Output still in the buffer at a stop is written after the continue; what it changes on the
// screen is already in the marks, so the screen ends as the program has set it.
void leave_for_stop()
{
    if (term_leave_for_stop())
        put_back_screen();
}

void take_back_after_stop()
{
    if (!term_take_back_after_stop())
        return;
    // The shell may have written over the screen meanwhile: it is drawn again as the program left it.
    console_detail::redraw_screen();
    char again[console_detail::kColourSequenceMax + sizeof kHideCursor];
    unsigned long n = 0;
    const int colour = g_colour;
    if (colour >= 0)
        n = console_detail::colour_sequence(colour, again);
    if (g_cursor_hidden)
        for (char c : kHideCursor)
            if (c)
                again[n++] = c;
    if (n > 0)
        (void)!write(console_detail::kOutputFd, again, n);
}

}  // namespace

namespace console_detail {

void ensure_open()
{
    if (!g_opened)
        con_open();
}

void mark_colour(int attribute)
{
    ensure_open();
    g_colour = attribute;
    g_styled = 1;
}

void mark_cursor_hidden(bool hidden)
{
    if (hidden) {
        ensure_open();
        g_styled = 1;
    }
    g_cursor_hidden = hidden;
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
    // From a script there is no terminal to hand over: a stop stops the program as it stands.
    if (g_input_is_terminal)
        restore_register_stop(leave_for_stop, take_back_after_stop);
    // Registered after the restore's own exit hook, so it runs before it: the last output
    // reaches the screen before the colours and the cursor are put back.
    atexit(flush_at_exit);
}

void con_restore()
{
    term_restore_modes();
    put_back_screen();
}
