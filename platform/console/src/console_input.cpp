// The console's input: keys (unechoed, extended keys as 0 and a scan code) and line input.
//
// Both take their bytes from standard input in order. Keys are decoded from what the terminal
// sends; line input in a terminal is edited here (the terminal is in key mode), and from a pipe
// or a file it is taken a line at a time as it stands.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "platform/console.h"

#include "console_internal.h"
#include "keys.h"

namespace {

using console_detail::kInputFd;

constexpr int kNoByte = -1;
constexpr int kEnd = -2;
// How long the bytes after an ESC may take to come before it counts as the ESC key alone.
constexpr int kEscapeWaitMs = 50;

// Bytes read from standard input and not yet used.
unsigned char g_input[512];
size_t g_input_pos = 0, g_input_len = 0;
bool g_input_closed = false;  // standard input has ended: no more bytes will come
// Bytes given back after an escape sequence turned out to be shorter; read again first.
// A stack: the next byte is on top.
unsigned char g_replay[2 * keys::max_sequence];
size_t g_replay_n = 0;

// Decoded keys not yet read: an extended key is two entries.
constexpr size_t kKeyQueue = 8;
int g_keys[kKeyQueue];
size_t g_keys_head = 0, g_keys_n = 0;

// Line input: the current line and how much of it has been handed out.
constexpr size_t kLineMax = 255;
unsigned char g_line[kLineMax];
size_t g_line_len = 0, g_line_pos = 0;

bool default_idle(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1) != 0;
}

bool (*g_idle)(int) = default_idle;
void (*g_end_handler)() = nullptr;

void give_back(const unsigned char* bytes, size_t n)
{
    for (size_t i = n; i > 0; --i)
        if (g_replay_n < sizeof g_replay)
            g_replay[g_replay_n++] = bytes[i - 1];
}

// Reads what standard input holds now (or within timeout_ms) into the buffer, after what is
// still unused there; false when nothing came.
bool refill(int timeout_ms)
{
    if (g_input_closed)
        return false;
    if (g_input_pos == g_input_len) {
        g_input_pos = g_input_len = 0;
    } else if (g_input_pos > 0) {
        memmove(g_input, g_input + g_input_pos, g_input_len - g_input_pos);
        g_input_len -= g_input_pos;
        g_input_pos = 0;
    }
    if (g_input_len == sizeof g_input)
        return false;
    pollfd p{kInputFd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    ssize_t got = read(kInputFd, g_input + g_input_len, sizeof g_input - g_input_len);
    if (got > 0) {
        g_input_len += static_cast<size_t>(got);
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    g_input_closed = true;  // end of file, a hung-up terminal, or no standard input at all
    return false;
}

// The next byte of standard input, waiting at most timeout_ms; kNoByte or kEnd.
int fetch_byte(int timeout_ms)
{
    if (g_replay_n)
        return g_replay[--g_replay_n];
    if (g_input_pos == g_input_len && !refill(timeout_ms))
        return g_input_closed ? kEnd : kNoByte;
    return g_input[g_input_pos++];
}

// A byte, or kEnd; the machine idles between looks.
int wait_byte()
{
    for (;;) {
        int b = fetch_byte(0);
        if (b != kNoByte)
            return b;
        g_idle(kInputFd);
    }
}

bool input_over()
{
    return g_input_closed && g_replay_n == 0 && g_input_pos == g_input_len;
}

void push_key(int k)
{
    if (g_keys_n < kKeyQueue)
        g_keys[(g_keys_head + g_keys_n++) % kKeyQueue] = k;
}

int pop_key()
{
    int k = g_keys[g_keys_head];
    g_keys_head = (g_keys_head + 1) % kKeyQueue;
    --g_keys_n;
    return k;
}

// One key taken from the stream: its codes (an extended key has two) and the bytes it came from.
struct TakenKey {
    int count = 0;  // 0: no key; with raw_n > 0 a sequence of no PC key was taken
    int codes[2] = {0, 0};
    unsigned char raw[keys::max_sequence];
    size_t raw_n = 0;
};

void set_codes(TakenKey& t, int first, int second, int count)
{
    t.codes[0] = first;
    t.codes[1] = second;
    t.count = count;
}

// Takes the next key. Without `block`, only from bytes that are there now (an ESC may still
// wait a moment for the rest of its sequence).
TakenKey take_key(bool block)
{
    TakenKey t;
    int b = block ? wait_byte() : fetch_byte(0);
    if (b < 0)
        return t;
    t.raw[t.raw_n++] = static_cast<unsigned char>(b);
    switch (b) {
    case 127: set_codes(t, 8, 0, 1); return t;    // the terminal's backspace
    case '\n': set_codes(t, 13, 0, 1); return t;  // Enter, whatever the terminal or the script sends
    case 0: set_codes(t, 0, 3, 2); return t;      // Ctrl-@: 0 and its scan code, as on a PC
    case 27: break;
    default: set_codes(t, b, 0, 1); return t;
    }
    for (;;) {
        keys::Decoded d = keys::decode_escape(t.raw, t.raw_n);
        if (d.kind == keys::Seq::incomplete && t.raw_n < keys::max_sequence) {
            int next = fetch_byte(kEscapeWaitMs);
            if (next >= 0) {
                t.raw[t.raw_n++] = static_cast<unsigned char>(next);
                continue;
            }
            d = {keys::Seq::not_sequence, 0, 1};  // nothing more came: ESC alone
        }
        size_t used = d.kind == keys::Seq::not_sequence ? 1 : (d.used < t.raw_n ? d.used : t.raw_n);
        give_back(t.raw + used, t.raw_n - used);
        t.raw_n = used;
        if (d.kind == keys::Seq::key)
            set_codes(t, 0, d.scan, 2);
        if (d.kind == keys::Seq::not_sequence)
            set_codes(t, 27, 0, 1);
        // Otherwise a sequence of no key the PC has (a mouse report, an unknown modifier): no key.
        return t;
    }
}

// Decodes the next key into the queue; false when no key came (nothing waiting, or the end).
bool decode_key(bool block)
{
    for (;;) {
        TakenKey t = take_key(block);
        for (int i = 0; i < t.count; ++i)
            push_key(t.codes[i]);
        if (t.count)
            return true;
        if (t.raw_n == 0)
            return false;
        // an unknown sequence was dropped: look further
    }
}

// The code of the next key without taking it: kNoByte, kEnd, or kUnknownSequence.
constexpr int kUnknownSequence = -3;
int peek_key()
{
    TakenKey t = take_key(false);
    give_back(t.raw, t.raw_n);
    if (t.count)
        return t.codes[0];
    if (t.raw_n)
        return kUnknownSequence;
    return input_over() ? kEnd : kNoByte;
}

// From a pipe or a file, the key test reports a key only when the script's next key is an ESC,
// and takes nothing else. A script interrupts a wait by an ESC that comes next; any other byte
// keeps the bytes after it for the blocking reads (the menu, the name entry, the ESC wait), so a
// script can let an operation run to its end and then answer its message. The end of the script
// is not a key here: the blocking reads end the program there.
int script_key_waiting()
{
    if (g_keys_n)
        return 1;  // the second half of an extended key already begun
    int k = peek_key();
    const bool idled = k == kNoByte;
    if (idled) {
        g_idle(kInputFd);
        k = peek_key();
    }
    while (k == kUnknownSequence) {  // a sequence of no PC key is dropped here
        take_key(false);
        k = peek_key();
    }
    if (k == 27)
        return 1;
    // Nothing more can come from the script, or its next key is one that only a blocking read
    // takes: what waits cannot change until then, so standard input, readable all the while, is
    // not what ends the idle; only the idle time and the machine do. A test that has idled for
    // its look already does not idle twice.
    if (!idled || k == kEnd)
        g_idle(-1);
    return 0;
}

int end_of_input()
{
    if (g_end_handler)
        g_end_handler();
    return -1;
}

// Echo of a typed character; control characters as ^X, the terminal's own bytes as they came.
void echo(int c)
{
    if (c < 32 || c == 127) {
        char caret[2] = {'^', static_cast<char>(c == 127 ? '?' : c + 64)};
        console_detail::write_raw(caret, 2);
    } else {
        char b = static_cast<char>(c);
        console_detail::write_raw(&b, 1);
    }
}

void erase_last_char()
{
    if (g_line_len == 0)
        return;
    unsigned char last = g_line[--g_line_len];
    int width = last < 32 || last == 127 ? 2 : 1;
    if (last >= 0x80) {  // a UTF-8 character typed at the terminal: its leading byte too
        while (g_line_len > 0 && last >= 0x80 && last < 0xc0)
            last = g_line[--g_line_len];
    }
    for (int i = 0; i < width; ++i)
        console_detail::write_raw("\b \b", 3);
}

void read_line_from_terminal()
{
    for (;;) {
        con_flush();
        if (g_keys_n == 0 && !decode_key(true))
            return;  // end of input: the partial line stays
        int k = pop_key();
        if (k == 0) {  // extended keys do nothing in line input
            if (g_keys_n)
                pop_key();
            continue;
        }
        if (k == 8) {
            erase_last_char();
            continue;
        }
        if (k == 13) {
            g_line[g_line_len++] = '\n';
            console_detail::write_raw("\n", 1);  // the terminal adds the CR, as for all output
            con_flush();
            return;
        }
        if (g_line_len >= kLineMax - 1) {  // room is kept for the line end
            con_bell();
            continue;
        }
        g_line[g_line_len++] = static_cast<unsigned char>(k);
        echo(k);
    }
}

void read_line_from_stream()
{
    while (g_line_len < kLineMax) {
        int b = wait_byte();
        if (b == kEnd)
            return;
        g_line[g_line_len++] = static_cast<unsigned char>(b);
        if (b == '\n')
            return;
    }
}

}  // namespace

int con_key_waiting()
{
    console_detail::ensure_open();
    con_flush();
    if (!console_detail::input_is_terminal())
        return script_key_waiting();
    // Before the idle only what is already read counts: the idle itself returns at once for a
    // key waiting at the terminal, which the look after it then takes. An idle that saw the
    // terminal with nothing to read spares the look (a key that comes just then is taken at the
    // next test), unless a sequence already begun must be ended by its time.
    const bool buffered = g_replay_n || g_input_pos < g_input_len;
    if (g_keys_n || (buffered && decode_key(false)) || input_over())
        return 1;
    if (!g_idle(kInputFd) && !buffered)
        return 0;
    return g_keys_n || decode_key(false) || input_over() ? 1 : 0;
}

int con_read_key()
{
    console_detail::ensure_open();
    con_flush();
    if (g_keys_n || decode_key(true))
        return pop_key();
    return end_of_input();
}

int con_read_char()
{
    console_detail::ensure_open();
    con_flush();
    if (g_line_pos < g_line_len)
        return g_line[g_line_pos++];
    g_line_pos = g_line_len = 0;
    if (console_detail::input_is_terminal())
        read_line_from_terminal();
    else
        read_line_from_stream();
    if (g_line_len == 0)
        return end_of_input();
    return g_line[g_line_pos++];
}

bool con_input_ended()
{
    console_detail::ensure_open();
    return g_keys_n == 0 && input_over();
}

void con_set_input_end_handler(void (*handler)())
{
    g_end_handler = handler;
}

void con_set_idle_hook(bool (*idle)(int fd))
{
    g_idle = idle ? idle : default_idle;
}
