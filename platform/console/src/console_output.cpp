// The console's output: code page 932 text as UTF-8, colours, cursor, screen, bell.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/console.h"
#include "platform/cp932.h"
#include "platform/restore.h"

#include "console_internal.h"

namespace {

constexpr size_t kBufferSize = 8192;
char g_buffer[kBufferSize];
size_t g_used = 0;
Cp932Decoder g_decoder;

// What the screen shows: everything written since the last clear screen, so that the screen can
// be drawn again after a stop. A line rewritten in place (a counter ended by CR) keeps only its
// last form when room runs out; a screen that still does not fit is kept as far as it fits.
constexpr size_t kScreenRecordSize = 16384;
char g_screen[kScreenRecordSize];
volatile sig_atomic_t g_screen_len = 0;
volatile sig_atomic_t g_screen_changing = 0;  // the main flow is changing it: a stop leaves it be

void compact_rewritten_line()
{
    const size_t len = static_cast<size_t>(g_screen_len);
    size_t line = len;
    while (line > 0 && g_screen[line - 1] != '\n')
        --line;
    size_t last_cr = len;
    while (last_cr > line && g_screen[last_cr - 1] != '\r')
        --last_cr;
    if (last_cr == line)
        return;
    size_t cr_before = last_cr - 1;
    while (cr_before > line && g_screen[cr_before - 1] != '\r')
        --cr_before;
    if (cr_before == line)
        return;  // one form only: nothing to drop
    memmove(g_screen + line, g_screen + cr_before, len - cr_before);
    g_screen_len = static_cast<sig_atomic_t>(len - (cr_before - line));
}

void record_screen(const char* p, size_t n)
{
    g_screen_changing = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    while (n > 0) {
        if (static_cast<size_t>(g_screen_len) == kScreenRecordSize) {
            compact_rewritten_line();
            if (static_cast<size_t>(g_screen_len) == kScreenRecordSize)
                break;
        }
        const size_t len = static_cast<size_t>(g_screen_len);
        const size_t take = n < kScreenRecordSize - len ? n : kScreenRecordSize - len;
        memcpy(g_screen + len, p, take);
        g_screen_len = static_cast<sig_atomic_t>(len + take);
        p += take;
        n -= take;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_screen_changing = 0;
}

void write_all(const char* p, size_t n)
{
    record_screen(p, n);
    while (n > 0) {
        ssize_t w = write(console_detail::kOutputFd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd out{console_detail::kOutputFd, POLLOUT, 0};
            poll(&out, 1, 100);
        } else {
            return;  // a screen that cannot be written to: the output is lost, as on a PC
        }
    }
}

void flush_at_exit()
{
    con_flush();
}

void make_room(size_t n)
{
    static bool flush_registered = false;
    if (!flush_registered) {
        flush_registered = true;
        // Output written before the console was opened is not lost, on a normal end or
        // through restore_exit.
        atexit(flush_at_exit);
        restore_register_exit_flush(con_flush);
    }
    if (g_used + n > kBufferSize)
        con_flush();
}

// The terminal's colour number for each of the PC's eight base colours
// (PC: black, blue, green, cyan, red, magenta, brown, grey; ANSI has red and blue swapped).
constexpr int kAnsiForPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

namespace console_detail {

void write_raw(const char* bytes, unsigned long n)
{
    if (n >= kBufferSize) {
        con_flush();
        write_all(bytes, n);
        return;
    }
    make_room(n);
    memcpy(g_buffer + g_used, bytes, n);
    g_used += n;
}

unsigned long colour_sequence(int attribute, char* out)
{
    const int colour = attribute & 0x0f;
    const bool blink = (attribute & 0x80) != 0;
    unsigned long n = 0;
    for (char c : {'\x1b', '[', '0'})
        out[n++] = c;
    if (blink && colour == 0) {
        // Blink with colour 0 would be black on the black screen for the rest of the run:
        // blinking text in the terminal's normal colour instead.
        out[n++] = ';';
        out[n++] = '5';
    } else {
        const int base = (colour & 8 ? 90 : 30) + kAnsiForPc[colour & 7];
        out[n++] = ';';
        out[n++] = static_cast<char>('0' + base / 10);
        out[n++] = static_cast<char>('0' + base % 10);
        if (blink) {
            out[n++] = ';';
            out[n++] = '5';
        }
    }
    out[n++] = 'm';
    return n;
}

bool redraw_screen()
{
    if (g_screen_changing)
        return false;
    constexpr char kClear[] = "\x1b[2J\x1b[H";
    if (write(kOutputFd, kClear, sizeof kClear - 1) < 0)
        return false;
    const size_t len = static_cast<size_t>(g_screen_len);
    for (size_t done = 0; done < len;) {
        const ssize_t w = write(kOutputFd, g_screen + done, len - done);
        if (w > 0)
            done += static_cast<size_t>(w);
        else if (!(w < 0 && errno == EINTR))
            return false;
    }
    return true;
}

}  // namespace console_detail

void con_flush()
{
    if (g_used == 0)
        return;
    size_t n = g_used;
    g_used = 0;
    write_all(g_buffer, n);
}

void con_write(const char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        make_room(cp932_max_out);
        g_used += cp932_to_utf8(g_decoder, static_cast<unsigned char>(bytes[i]), g_buffer + g_used);
    }
}

void con_putc(int c)
{
    char b = static_cast<char>(c);
    con_write(&b, 1);
}

void con_puts(const char* s)
{
    con_write(s, strlen(s));
}

int con_printf(const char* format, ...)
{
    char small[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return n;
    if (static_cast<size_t>(n) < sizeof small) {
        con_write(small, static_cast<size_t>(n));
        return n;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_start(args, format);
    vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    con_write(big.data(), static_cast<size_t>(n));
    return n;
}

void con_clear_screen()
{
    con_flush();  // what came before belongs to the screen now cleared
    g_screen_changing = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_screen_len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_screen_changing = 0;
    console_detail::write_raw("\x1b[2J\x1b[H", 7);
}

void con_set_colour(int attribute)
{
    char sgr[console_detail::kColourSequenceMax];
    console_detail::write_raw(sgr, console_detail::colour_sequence(attribute, sgr));
    console_detail::mark_colour(attribute);
}

void con_hide_cursor()
{
    console_detail::write_raw("\x1b[?25l", 6);
    console_detail::mark_cursor_hidden(true);
}

void con_normal_cursor()
{
    console_detail::write_raw("\x1b[?25h", 6);
    console_detail::mark_cursor_hidden(false);
}

void con_bell()
{
    console_detail::write_raw("\a", 1);
}
