/* Runs inside the serial test machines beside lumbrix, on the same port, and reports what the
 * port's own driver saw; lumbrix itself carries no counters for tests.
 *
 *   lineprobe watch DEVICE PROGRAM ARGS...
 *     Opens DEVICE (as root, so lumbrix's exclusive mode does not keep it out; it takes no lock,
 *     so lumbrix's lock does not see it), starts PROGRAM and reads the transmit queue (TIOCOUTQ)
 *     with a 200-microsecond sleep between readings, until PROGRAM ends. Then prints one line
 *       @@queue readings=N nonzero=N max=N topups=N last=N tx=N rx=N
 *     where topups counts readings that rose above a non-zero one before them: only the sender
 *     writes, so each is a refill of a queue that still held data. tx and rx are the driver's
 *     line counters (TIOCGICOUNT), -1 where it keeps none. Exits with PROGRAM's status.
 *
 *   lineprobe hold DEVICE PROGRAM ARGS...
 *     Starts PROGRAM (the sender) with its output through this program, which runs first
 *     (SCHED_FIFO) whenever it has something to read. The moment the sender shows 100% it has
 *     handed over the whole file and has yet to look at the queue again: it is stopped right
 *     there (SIGSTOP) and "@@holding" is printed, so that the host can pull the adapter out.
 *     Once DEVICE is gone from the guest (the removal of its node wakes this program at once),
 *     or after 30 s, the sender continues (SIGCONT) and finds the port gone while it waits for
 *     the queue to run empty. Exits with the sender's status.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static long ms_until(const struct timespec* end) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (end->tv_sec - now.tv_sec) * 1000 + (end->tv_nsec - now.tv_nsec) / 1000000;
}

/* Returns once DEVICE (a link to it will do) is gone, or after limit_s. The folder of its node
 * is watched before the node is looked at, so a removal between the two still wakes the wait. */
static void wait_until_gone(const char* device, int limit_s) {
    char node[PATH_MAX];
    if (realpath(device, node) == NULL) {
        return;
    }
    int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0 || inotify_add_watch(watcher, dirname(node), IN_DELETE) < 0) {
        fprintf(stderr, "lineprobe: inotify: %s\n", strerror(errno));
    }
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += limit_s;
    struct stat info;
    long left;
    while (stat(device, &info) == 0 && (left = ms_until(&end)) > 0) {
        /* Without a watch (poll passes over a negative descriptor) this is a sleep to the end. */
        struct pollfd ready = {watcher, POLLIN, 0};
        if (poll(&ready, 1, (int)left) > 0) {
            char events[4096];
            if (read(watcher, events, sizeof events) < 0 && errno != EINTR) {
                break;
            }
        }
    }
    if (watcher >= 0) {
        close(watcher);
    }
}

static int open_device(const char* path) {
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "lineprobe: %s: %s\n", path, strerror(errno));
    }
    return fd;
}

static int watch(const char* device, char* const program[]) {
    int fd = open_device(device);
    if (fd < 0) {
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        return 2;
    }
    if (child == 0) {
        execv(program[0], program);
        _exit(127);
    }
    long readings = 0, nonzero = 0, topups = 0;
    int max = 0, last = 0, previous = 0;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) == 0) {
            ++readings;
            if (queued > 0) {
                ++nonzero;
            }
            if (queued > max) {
                max = queued;
            }
            if (previous > 0 && queued > previous) {
                ++topups;
            }
            previous = queued;
            last = queued;
        }
        if (done == child) {
            break;
        }
        sleep_us(200);
    }
    struct serial_icounter_struct counts;
    long tx = -1, rx = -1;
    memset(&counts, 0, sizeof counts);
    if (ioctl(fd, TIOCGICOUNT, &counts) == 0) {
        tx = counts.tx;
        rx = counts.rx;
    }
    close(fd);
    printf("@@queue readings=%ld nonzero=%ld max=%d topups=%ld last=%d tx=%ld rx=%ld\n", readings,
           nonzero, max, topups, last, tx, rx);
    fflush(stdout);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int hold(const char* device, char* const program[]) {
    struct sched_param first = {sched_get_priority_max(SCHED_FIFO)};
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &first) != 0) {
        fprintf(stderr, "lineprobe: SCHED_FIFO: %s\n", strerror(errno));
        return 2;
    }
    int output[2];
    if (pipe(output) != 0) {
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        return 2;
    }
    if (child == 0) {
        dup2(output[1], 1);
        dup2(output[1], 2);
        close(output[0]);
        close(output[1]);
        execv(program[0], program);
        _exit(127);
    }
    close(output[1]);
    char window[4] = {0};  /* the last bytes read, to find "100%" across reads */
    int stopped = 0;
    char text[512];
    ssize_t n;
    while ((n = read(output[0], text, sizeof text)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (ssize_t i = 0; i < n && !stopped; ++i) {
            memmove(window, window + 1, sizeof window - 1);
            window[sizeof window - 1] = text[i];
            if (memcmp(window, "100%", 4) == 0) {
                kill(child, SIGSTOP);
                stopped = 1;
            }
        }
        fwrite(text, 1, (size_t)n, stdout);
        if (stopped == 1) {
            stopped = 2;
            printf("\n@@holding\n");
            fflush(stdout);
            wait_until_gone(device, 30);
            kill(child, SIGCONT);
        }
        fflush(stdout);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char* argv[]) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && strcmp(argv[1], "watch") == 0) {
        return watch(argv[2], argv + 3);
    }
    if (argc >= 4 && strcmp(argv[1], "hold") == 0) {
        return hold(argv[2], argv + 3);
    }
    fprintf(stderr, "usage: lineprobe watch|hold DEVICE PROGRAM ARGS...\n");
    return 2;
}
