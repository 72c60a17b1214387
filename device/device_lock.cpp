#include "device/device_lock.h"

#include "device/usb_identity.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct dev_lock {
    int fd;
    std::string path;
};

namespace
{

// A holder may have the file open but its number not yet written: ask again a few times.
constexpr int holder_reads = 20;
constexpr useconds_t holder_read_pause_us = 5000;
// The file may be unlinked by its holder between our open and our lock: open it again.
constexpr int relock_tries = 5;

bool is_folder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The one folder every program uses: the one the environment names, else the system's lock
// folder (shared by every user). The user's runtime folder, then /tmp, only stand in on a
// system without one: two folders in use would mean two locks for one device.
std::string lock_folder()
{
    const char *chosen = getenv("PELL_X2_LOCK_DIR");
    if (chosen && *chosen)
        return chosen;
    if (is_folder("/run/lock"))
        return "/run/lock";
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? runtime : "/tmp";
}

// "pell-x2-1-4.2.lock": the location's characters that could leave the folder are replaced.
std::string lock_name(const char *location)
{
    std::string name = std::string("pell-x2-") + dev_lock_scope();
    for (const char *c = location; *c; ++c)
        name += (isalnum(static_cast<unsigned char>(*c)) || strchr(".-_:", *c)) ? *c : '_';
    return name + ".lock";
}

// Opens the lock file, never through a link and only when it is a regular file; -1 otherwise.
int open_lock_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) // another user's file: a lock needs no write access
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    // Every user must be able to read who holds it, whatever the creator's umask.
    if (fd >= 0 && st.st_uid == geteuid() && (st.st_mode & 0444) != 0444 &&
        fchmod(fd, (st.st_mode & 07777) | 0444) != 0) {
        // A file we cannot widen still locks; its holder just goes unnamed.
    }
    return fd;
}

// The holder's process number as written in its lock file; 0 when none is written.
pid_t read_holder(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got > 0 ? pid_t(strtol(text, nullptr, 10)) : 0;
}

pid_t wait_for_holder(const std::string &path)
{
    pid_t pid = 0;
    for (int i = 0; i < holder_reads && pid == 0; ++i) {
        pid = read_holder(path);
        if (pid == 0)
            usleep(holder_read_pause_us);
    }
    return pid;
}

// The file at `path` is still the one open on `fd` (its holder did not unlink it meanwhile).
bool still_linked(int fd, const std::string &path)
{
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void write_holder(int fd)
{
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", long(getpid()));
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text, size_t(length), 0) == length)
        return; // a file of another user's: the holder stays unnamed
}

enum lock_try { LOCK_TAKEN, LOCK_BUSY, LOCK_NO_FILE };

// One attempt in one folder; the held descriptor in *fd when taken.
lock_try try_lock(const std::string &path, int *fd)
{
    for (int attempt = 0; attempt < relock_tries; ++attempt) {
        *fd = open_lock_file(path);
        if (*fd < 0)
            return LOCK_NO_FILE;
        if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            close(*fd);
            return busy ? LOCK_BUSY : LOCK_NO_FILE;
        }
        if (still_linked(*fd, path))
            return LOCK_TAKEN;
        close(*fd);
    }
    return LOCK_NO_FILE;
}

} // namespace

dev_lock *dev_lock_acquire(const char *location, pid_t *holder)
{
    if (holder)
        *holder = -1;
    if (!location || !*location)
        return nullptr;
    const std::string path = lock_folder() + "/" + lock_name(location);
    int fd = -1;
    const lock_try result = try_lock(path, &fd);
    if (result == LOCK_BUSY && holder)
        *holder = wait_for_holder(path);
    if (result != LOCK_TAKEN)
        return nullptr;
    write_holder(fd);
    return new dev_lock{fd, path};
}

void dev_lock_release(dev_lock *lock)
{
    if (!lock)
        return;
    // Unlinked while still held, so that no one locks a file that is about to go.
    unlink(lock->path.c_str());
    close(lock->fd);
    delete lock;
}

pid_t dev_lock_holder(const char *location)
{
    if (!location || !*location)
        return 0;
    const pid_t pid = read_holder(lock_folder() + "/" + lock_name(location));
    // A holder that died left its file behind; the lock went with it.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) ? pid : 0;
}
