// The main flow's idle wait: what ends it, on the kinds of standard input the program meets.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "idle_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
// 30 ms, given in nanoseconds. A case with no event must last this long; the check below allows 1
// ms less, 29 ms.
constexpr timespec kTimeout{0, 30 * 1000 * 1000};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    void put() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void hang_up()
    {
        close(fds[1]);
        // Without this the destructor would close the same number again, which by then could
        // belong to another descriptor.
        fds[1] = -1;
    }
};

TEST(IdleWait, EndsOnInputTheWakeEventOrTheTimeOut)
{
    enum Input { empty_pipe, pipe_with_a_byte, hung_up_pipe, regular_file, no_fd };
    struct {
        const char* what;
        Input input;
        bool signal_wake;
        bool fd_ready, woken;
    } cases[] = {
        {"nothing: the time-out", empty_pipe, false, false, false},
        {"a key waiting", pipe_with_a_byte, false, true, false},
        {"an interrupt handled meanwhile", empty_pipe, true, false, true},
        {"both", pipe_with_a_byte, true, true, true},
        {"input that has ended", hung_up_pipe, false, true, false},
        {"a script from a file (epoll cannot watch it: a poll)", regular_file, false, true, false},
        {"no descriptor: the time-out", no_fd, false, false, false},
        {"no descriptor: an interrupt handled", no_fd, true, false, true},
    };
    // Non-blocking, because the read that ends each case finds the counter at zero when no wake
    // was signalled, and must fail at once instead of hanging.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    char file_name[] = "/tmp/idle_wait_XXXXXX";
    const int file = mkstemp(file_name);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the file's contents alive without a name, so nothing is left in
    // /tmp even when an assertion returns early.
    unlink(file_name);
    ASSERT_EQ(write(file, "3\r", 2), 2);
    // Writing left the offset at 2, the end of the file; back at 0 there are two bytes to read.
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh wait and pipe per case carry no watch over to the next; the eventfd and the file
        // are shared.
        IdleWait idle(wake);
        Pipe p;
        if (c.input == pipe_with_a_byte)
            p.put();
        if (c.input == hung_up_pipe)
            p.hang_up();
        const int fd = c.input == regular_file ? file : c.input == no_fd ? -1 : p.fds[0];
        if (c.signal_wake) {
            const uint64_t one = 1;
            ASSERT_EQ(write(wake, &one, sizeof one), 8);
        }
        const auto start = Clock::now();
        const IdleWait::Woke woke = idle.wait(fd, kTimeout);
        const auto took = Clock::now() - start;
        EXPECT_EQ(woke.fd_ready, c.fd_ready);
        EXPECT_EQ(woke.woken, c.woken);
        if (c.fd_ready || c.woken)
            EXPECT_LT(took, std::chrono::seconds(5));  // at once; generous on a loaded machine
        else
            EXPECT_GE(took, std::chrono::milliseconds(29));
        uint64_t count;
        // Empties the event so that a wake signalled here cannot end the next case's wait. The
        // result is ignored: if the count is already zero the read just fails.
        [[maybe_unused]] ssize_t r = read(wake, &count, sizeof count);
    }
    close(file);
    close(wake);
}

// The program waits on standard input (the key test) and on nothing but the machine (a wait
// for the tick) in turn, with one wait: each keeps its own watch.
TEST(IdleWait, TheDescriptorAndNoneInTurn)
{
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    IdleWait idle(wake);
    Pipe input;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(idle.wait(input.fds[0], kTimeout).fd_ready);
        input.put();
        EXPECT_FALSE(idle.wait(-1, kTimeout).fd_ready);  // a waiting key does not end this one
        EXPECT_TRUE(idle.wait(input.fds[0], kTimeout).fd_ready);
        char c;
        // Taking the byte empties the pipe again; otherwise the first wait of the next round would
        // report input.
        ASSERT_EQ(read(input.fds[0], &c, 1), 1);
    }
    close(wake);
}

}  // namespace
