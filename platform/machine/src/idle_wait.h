#pragma once
// The main flow's idle: a wait until a descriptor (standard input) is readable, the machine's
// wake event is signalled, or a time-out. A poll of both sets up and takes down its watches on
// every call, which costs a third more than a bare sleep; an epoll set made once per descriptor
// waits for about what a sleep costs. Where epoll cannot watch the descriptor (a regular file) or
// the kernel has no nanosecond epoll wait, the wait is a poll as before. A descriptor is watched
// as the open file it named when first waited on: the console's standard input, which the
// program never replaces.
#include <time.h>

class IdleWait {
public:
    explicit IdleWait(int wake_fd) : wake_fd_(wake_fd) {}
    ~IdleWait();
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    struct Woke {
        bool fd_ready = false;  // fd readable, hung up, or not known (an error or a signal)
        bool woken = false;    // the wake event was signalled
    };
    // fd < 0: the wake event and the time-out only.
    Woke wait(int fd, const timespec& timeout);

private:
    struct Set {
        int fd = -2;  // the descriptor watched beside the wake event; -2: not made
        int ep = -1;  // -1: epoll cannot serve this descriptor
    };
    Set& set_for(int fd);
    Woke poll_wait(int fd, const timespec& timeout) const;

    int wake_fd_;
    Set sets_[2];  // the wake event alone; it and the descriptor the console waits on
    bool epoll_unusable_ = false;
};
