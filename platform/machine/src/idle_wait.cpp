/*
 * Each wait sleeps on an epoll set cached by descriptor, or in ppoll when that set could not be
 * built or the kernel lacks epoll_pwait2. Neither path reads the wake event, so it stays signalled
 * until the caller drains it.
 */
#include "idle_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

IdleWait::~IdleWait()
{
    for (Set& s : sets_)
        if (s.ep >= 0)
            ::close(s.ep);
}

IdleWait::Set& IdleWait::set_for(int fd)
{
    Set& s = sets_[fd < 0 ? 0 : 1];
    // A failed build keeps its fd with ep at -1, so later waits on it poll without trying again.
    if (s.fd == fd)
        return s;
    if (s.ep >= 0)
        ::close(s.ep);
    s = Set{.fd = fd, .ep = ::epoll_create1(EPOLL_CLOEXEC)};
    epoll_event wake{.events = EPOLLIN, .data = {.fd = wake_fd_}};
    epoll_event in{.events = EPOLLIN, .data = {.fd = fd}};
    if (s.ep >= 0 && (::epoll_ctl(s.ep, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
                      (fd >= 0 && ::epoll_ctl(s.ep, EPOLL_CTL_ADD, fd, &in) != 0))) {
        ::close(s.ep);
        s.ep = -1;
    }
    return s;
}

IdleWait::Woke IdleWait::wait(int fd, const timespec& timeout)
{
    if (epoll_unusable_)
        return poll_wait(fd, timeout);
    const Set& s = set_for(fd);
    if (s.ep < 0)
        return poll_wait(fd, timeout);
    epoll_event events[2];
    const int n = ::epoll_pwait2(s.ep, events, 2, &timeout, nullptr);
    if (n < 0 && errno == ENOSYS) {
        epoll_unusable_ = true;
        return poll_wait(fd, timeout);
    }
    // After an error n is -1 and the loop is skipped: woken stays false, and a pending wake ends
    // the next wait.
    Woke woke{.fd_ready = fd >= 0 && n < 0};
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_fd_)
            woke.woken = true;
        else
            woke.fd_ready = true;
    }
    return woke;
}

IdleWait::Woke IdleWait::poll_wait(int fd, const timespec& timeout) const
{
    // ppoll ignores a negative fd and reports 0 in its revents.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::ppoll(p, 2, &timeout, nullptr);
    return {.fd_ready = fd >= 0 && (n < 0 || p[0].revents != 0), .woken = (p[1].revents & POLLIN) != 0};
}
