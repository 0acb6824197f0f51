/*
 * Runs a program on a new pseudo-terminal and gathers what it writes, so that a test can type
 * keys, wait for text and see how it ended. A reader thread polls the master and drain() moves
 * waiting bytes into output_; the caller's thread drains too when it looks at the text or the
 * exit. read_mutex_ covers a read together with its append, so the two threads cannot swap pieces.
 * mutex_ guards output_ and output_pieces_, and is taken inside read_mutex_, never the other way
 * round.
 */
#include "support/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "support/screen_text.h"

namespace fwtest {

// The reader is joined before the master is closed, because it polls and reads that descriptor.
PtySession::~PtySession()
{
    if (pid_ > 0 && !exit_) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(2s)) {
            ::kill(pid_, SIGKILL);
            wait_exit(5s);
        }
    }
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

void PtySession::start(const std::vector<std::string>& argv, const EnvAdditions& env, const std::string& cwd)
{
    if (pid_ > 0)
        throw std::runtime_error("PtySession::start: already started");
    detail::ignore_sigpipe();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0)
        throw std::runtime_error(std::string("pseudo-terminal: ") + strerror(errno));
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("ptsname_r failed");
    // The test keeps its own slave descriptor, so the line does not hang up when the program exits
    // and its last output and modes can still be read.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error(std::string("open ") + name + ": " + strerror(errno));
    // Size and initial modes are settled before the spawn, while the program cannot yet ask for or
    // change them.
    winsize ws{};
    ws.ws_row = rows_;
    ws.ws_col = columns_;
    ioctl(slave_, TIOCSWINSZ, &ws);
    tcgetattr(slave_, &initial_modes_);

    EnvAdditions all_env = env;
    bool has_term = false;
    for (const auto& [k, v] : env)
        has_term = has_term || k == "TERM";
    if (!has_term)
        all_env.emplace_back("TERM", "xterm");

    detail::ChildSetup setup;
    setup.in = setup.out = setup.err = slave_;
    setup.controlling_tty = slave_;
    pid_ = detail::spawn(argv, all_env, cwd, setup);
    reader_ = std::thread([this] { reader_loop(); });
}

// Takes what is waiting without blocking: the zero time-out poll precedes each read. Returns the
// bytes taken, 0 after hang_up().
size_t PtySession::drain()
{
    std::lock_guard<std::mutex> read_lock(read_mutex_);
    if (master_ < 0)
        return 0;
    size_t total = 0;
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            break;
        char buf[4096];
        ssize_t got = read(master_, buf, sizeof buf);
        if (got <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buf, static_cast<size_t>(got));
            ++output_pieces_;
        }
        total += static_cast<size_t>(got);
    }
    if (total)
        changed_.notify_all();
    return total;
}

void PtySession::reader_loop()
{
    while (!stop_) {
        {
            std::lock_guard<std::mutex> read_lock(read_mutex_);
            if (master_ < 0)
                return;
        }
        // Polled without read_mutex_, so a drain() elsewhere is not held up; the 20 ms limit lets
        // stop_ be noticed.
        pollfd p{master_, POLLIN, 0};
        int r = poll(&p, 1, 20);
        if (r > 0 && (p.revents & POLLIN)) {
            drain();
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            std::this_thread::sleep_for(5ms);  // nobody on the slave side for now
        }
    }
}

bool PtySession::running()
{
    if (pid_ <= 0)
        return false;
    // A child can be reaped only once, so its status is kept in exit_ for later calls.
    if (!exit_)
        exit_ = detail::wait_pid(pid_, 0ms);
    return !exit_;
}

void PtySession::send(const std::string& keys)
{
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t w = write(master_, keys.data() + done, keys.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            throw std::runtime_error(std::string("PtySession::send: ") + strerror(errno));
        }
        // The terminal may take only part of the keys; the loop goes on from there.
        done += static_cast<size_t>(w);
    }
}

std::string PtySession::raw() const
{
    const_cast<PtySession*>(this)->drain();
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

std::string PtySession::screen() const
{
    return strip_control_sequences(raw());
}

std::string PtySession::last_screen() const
{
    return strip_control_sequences(after_last_clear(raw()));
}

// `from` is an offset into the text of screen(), control sequences already stripped. The text is
// looked at once even with a zero time-out.
bool PtySession::wait_for(const std::string& text, std::chrono::milliseconds timeout, size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Counted before the look: if 5 pieces were seen and screen() drains a sixth, the wait
        // below returns at once and the text is searched again.
        uint64_t pieces_seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pieces_seen = output_pieces_;
        }
        std::string s = screen();
        if (s.size() >= from && s.find(text, from) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Output that came while the screen was being looked at ends the wait at once, so the
        // moment the text shows is seen as it comes (a benchmark times it).
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 10ms, [&] { return output_pieces_ != pieces_seen; });
    }
}

std::optional<ExitStatus> PtySession::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    if (!exit_)
        exit_ = detail::wait_pid(pid_, timeout);
    if (exit_)
        drain();  // the program has ended: all it wrote is waiting on the master
    return exit_;
}

termios PtySession::terminal_modes() const
{
    termios t{};
    if (slave_ >= 0)
        tcgetattr(slave_, &t);
    return t;
}

void PtySession::kill(int sig)
{
    // Once reaped, the process id may belong to another process, so no signal is sent.
    if (pid_ > 0 && !exit_)
        ::kill(pid_, sig);
}

void PtySession::hang_up()
{
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    // Called before the lock below, since drain() locks read_mutex_ itself and would deadlock.
    drain();
    std::lock_guard<std::mutex> read_lock(read_mutex_);
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

std::optional<termios> device_modes(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a carrier on a serial line.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    termios t{};
    const bool read = tcgetattr(fd, &t) == 0;
    close(fd);
    if (!read)
        return std::nullopt;
    return t;
}

// Compares the flag words and control characters only; c_line, c_ispeed and c_ospeed are left out.
bool same_modes(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Flags print in octal, as termios defines them: ICANON (2) with ECHO (010) gives lflag=012.
std::string describe_modes(const termios& t)
{
    char buf[160];
    snprintf(buf, sizeof buf, "iflag=%#o oflag=%#o cflag=%#o lflag=%#o VMIN=%d VTIME=%d", t.c_iflag, t.c_oflag,
             t.c_cflag, t.c_lflag, t.c_cc[VMIN], t.c_cc[VTIME]);
    return buf;
}

}  // namespace fwtest
