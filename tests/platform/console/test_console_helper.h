#pragma once
// A small console program inside the test program: when FWCON_OPS is set, the test program
// runs these console operations at start-up instead of its tests, so that a test can run the
// real console in a pipe or a pseudo-terminal as a separate process.
//
// Operations, one character each, results printed as "<op><value> ":
//   o con_open            s/S signal handlers (SIGINT handled / ignored)   i ignore SIGHUP
//   c con_read_char       k con_read_key       w con_key_waiting
//   C read chars to -1    K read keys to -1    q read keys until 'q', then go on
//   h end-of-input handler (prints "END-HANDLER", restore_exit(5))
//   l read one line, print its length
//   r print "READY"       H hide the cursor    I idle hook that counts; j print the count
//   p print the bytes of FWCON_HEX (hex) through con_write
//   z set the colours of FWCON_COLOURS (comma-separated), each followed by "x"
// At the end "DONE" is printed and the program returns through exit(0).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "platform/restore.h"

namespace fwcon_helper {

inline int idle_calls = 0;

inline void print_value(char op, int v)
{
    con_printf("%c%d ", op, v);
}

inline void on_input_end()
{
    con_puts("END-HANDLER\n");
    restore_exit(5);
}

inline int run_if_asked()
{
    const char* ops = getenv("FWCON_OPS");
    if (!ops)
        return 0;
    for (const char* op = ops; *op; ++op) {
        switch (*op) {
        case 'o': con_open(); break;
        case 's': restore_install_signal_handlers(false); break;
        case 'S': restore_install_signal_handlers(true); break;
        case 'i': signal(SIGHUP, SIG_IGN); break;
        case 'c': print_value('c', con_read_char()); break;
        case 'k': print_value('k', con_read_key()); break;
        case 'w': print_value('w', con_key_waiting()); break;
        case 'C':
            for (int c; (c = con_read_char()) != -1;)
                print_value('c', c);
            break;
        case 'K':
            for (int k; (k = con_read_key()) != -1;)
                print_value('k', k);
            break;
        case 'q':
            for (int k; (k = con_read_key()) != 'q';)
                print_value('k', k);
            break;
        case 'h': con_set_input_end_handler(on_input_end); break;
        case 'l': {
            int n = 0;
            for (int c = 0; c != '\n' && c != -1; ++n)
                c = con_read_char();
            print_value('l', n);
            break;
        }
        case 'r':
            con_puts("READY\n");
            con_flush();
            break;
        case 'H': con_hide_cursor(); break;
        case 'I':
            con_set_idle_hook([](int) {
                ++idle_calls;
                usleep(1000);
                return true;
            });
            break;
        case 'j': print_value('j', idle_calls); break;
        case 'p': {
            std::string hex = getenv("FWCON_HEX") ? getenv("FWCON_HEX") : "";
            std::string bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            con_write(bytes.data(), bytes.size());
            break;
        }
        case 'z': {
            std::string list = getenv("FWCON_COLOURS") ? getenv("FWCON_COLOURS") : "";
            for (size_t pos = 0; pos < list.size();) {
                size_t comma = list.find(',', pos);
                if (comma == std::string::npos)
                    comma = list.size();
                con_set_colour(std::stoi(list.substr(pos, comma - pos)));
                con_putc('x');
                pos = comma + 1;
            }
            break;
        }
        default: break;
        }
    }
    con_puts("DONE\n");
    exit(0);
}

inline const int ran = run_if_asked();

// The test program itself, to be run with FWCON_OPS.
inline std::string self()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace fwcon_helper
