/* The floor of a unit's processor time on this machine: the least a program can do for the job
 * of a paced send or of a timer tick that sends, with nothing else in it. It writes into a
 * pseudo-terminal pair set raw, whose far end a second process drains, and sleeps to absolute
 * deadlines of the monotonic clock between writes.
 *
 *   fwfloor paced RATE SECONDS   16 bytes every 16 character times of RATE bit/s at 8E1 (11 bits)
 *   fwfloor tick SECONDS         3 bytes every tick of 1229 / 1193182 s (1.03 ms)
 *
 * It ends after SECONDS, or at SIGTERM, with status 0; 1 with a line on standard error when the
 * pair cannot be made or the far end stops taking bytes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_asked;

static void on_term(int signo)
{
    (void)signo;
    stop_asked = 1;
}

static int make_raw(int fd, speed_t speed)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t);
}

static speed_t speed_of(long rate)
{
    switch (rate) {
    case 1200: return B1200;
    case 9600: return B9600;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
    }
}

static void add_ns(struct timespec* t, long long ns)
{
    long long total = (long long)t->tv_nsec + ns;
    t->tv_sec += (time_t)(total / 1000000000LL);
    t->tv_nsec = (long)(total % 1000000000LL);
}

static int usage(void)
{
    fprintf(stderr, "usage: fwfloor paced RATE SECONDS | fwfloor tick SECONDS\n");
    return 2;
}

int main(int argc, char** argv)
{
    long long period_ns;
    size_t batch;
    long rate = 9600;
    double seconds;
    if (argc == 4 && strcmp(argv[1], "paced") == 0) {
        rate = strtol(argv[2], NULL, 10);
        seconds = strtod(argv[3], NULL);
        if (rate <= 0)
            return usage();
        batch = 16;
        period_ns = 16LL * 11 * 1000000000LL / rate;
    } else if (argc == 3 && strcmp(argv[1], "tick") == 0) {
        seconds = strtod(argv[2], NULL);
        batch = 3;
        period_ns = 1229LL * 1000000000LL / 1193182;
    } else {
        return usage();
    }
    if (!(seconds > 0))
        return usage();

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "fwfloor: no pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    const char* name = ptsname(master);
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0 || make_raw(slave, speed_of(rate)) != 0 || make_raw(master, speed_of(rate)) != 0) {
        fprintf(stderr, "fwfloor: cannot set up the pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }

    const pid_t drain = fork();
    if (drain < 0) {
        fprintf(stderr, "fwfloor: fork: %s\n", strerror(errno));
        return 1;
    }
    if (drain == 0) {  /* the far end: takes everything until the sender's side closes */
        close(slave);
        char buf[4096];
        for (;;) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            _exit(0);
        }
    }
    close(master);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    unsigned char bytes[16];
    memset(bytes, 0xD6, sizeof bytes);
    struct timespec next, end;
    clock_gettime(CLOCK_MONOTONIC, &next);
    end = next;
    add_ns(&end, (long long)(seconds * 1e9));
    int status = 0;
    while (!stop_asked) {
        add_ns(&next, period_ns);
        if (next.tv_sec > end.tv_sec || (next.tv_sec == end.tv_sec && next.tv_nsec >= end.tv_nsec))
            break;
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        if (rc == EINTR)
            continue;
        const ssize_t w = write(slave, bytes, batch);
        if (w < 0 && errno == EINTR)
            continue;  /* asked to stop meanwhile: the loop's test ends it */
        if (w != (ssize_t)batch) {
            fprintf(stderr, "fwfloor: the far end took nothing: %s\n", strerror(errno));
            status = 1;
            break;
        }
    }
    close(slave);
    kill(drain, SIGTERM);
    waitpid(drain, NULL, 0);
    return status;
}
