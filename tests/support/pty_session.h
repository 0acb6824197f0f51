#pragma once
// A program under test in its own pseudo-terminal, as an operator would run it.
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace fwtest {

class PtySession {
public:
    PtySession() = default;
    ~PtySession();  // ends a program still running (SIGTERM, then SIGKILL) and closes the terminal
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    // The size of the terminal that start() makes (rows and columns; 25 by 80 unless set).
    void set_size(unsigned short rows, unsigned short columns)
    {
        rows_ = rows;
        columns_ = columns;
    }
    // Starts argv (searched in PATH when it has no '/') in a new pseudo-terminal (see set_size) with
    // TERM=xterm; `env` is added to the test's environment; `cwd` empty keeps the current folder.
    // The terminal is the program's controlling terminal and its standard input, output and error.
    // Throws std::runtime_error when the terminal cannot be made or the program not started.
    void start(const std::vector<std::string>& argv, const EnvAdditions& env = {}, const std::string& cwd = {});

    pid_t pid() const { return pid_; }
    bool running();

    // Types these bytes at the terminal (see support/keys.h for what a key sends).
    void send(const std::string& keys);

    // Output so far, drained all the time by a reader thread.
    std::string raw() const;                         // exactly as written by the program (with ONLCR applied)
    std::string screen() const;                      // control sequences removed, CR LF as LF, UTF-8 kept
    std::string last_screen() const;                 // screen() of the output after the last clear screen
    size_t mark() const { return screen().size(); }  // an offset into screen() for wait_for

    // Waits until screen() holds `text` at or after offset `from`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s, size_t from = 0);
    // Waits until the program has ended; nullopt when it is still running after `timeout`.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 10s);

    // The terminal's modes when it was made (before the program started), and now.
    const termios& initial_modes() const { return initial_modes_; }
    termios terminal_modes() const;

    void kill(int sig);  // sends sig to the program
    void hang_up();      // closes the terminal's master side: the program's terminal hangs up

private:
    void reader_loop();
    size_t drain();  // reads what is waiting on the master; returns the bytes read

    pid_t pid_ = -1;
    unsigned short rows_ = 25, columns_ = 80;
    int master_ = -1;
    int slave_ = -1;  // kept open so that the modes can be read after the program has ended
    termios initial_modes_{};
    std::optional<ExitStatus> exit_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex read_mutex_;  // one reader of the master at a time
    mutable std::mutex mutex_;       // guards output_
    std::condition_variable changed_;
    std::string output_;
    uint64_t output_pieces_ = 0;  // pieces appended to output_, for wait_for
};

// The modes of a terminal device (a serial device, the far side of a pseudo-terminal) as anyone
// who opens it sees them; nullopt when it cannot be opened or read.
std::optional<termios> device_modes(const std::string& path);

// True when the two sets of modes agree in every flag and control character.
bool same_modes(const termios& a, const termios& b);
std::string describe_modes(const termios& t);

}  // namespace fwtest
