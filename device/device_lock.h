// An advisory lock per USB location, shared by every program on this computer that upgrades a
// Pell x2 (the window, the command line), so that two never work on one device at once. A
// program takes it before the device's first reset and holds it through both reboots.
#pragma once

#include <sys/types.h>

struct dev_lock;

// Takes the lock of the device at USB `location` without waiting. The lock, or null: then
// *holder (when given) is the process holding it, 0 when that cannot be told, or -1 when no
// lock file could be made anywhere (the caller may go on without one).
dev_lock *dev_lock_acquire(const char *location, pid_t *holder);
// Gives the lock back and frees it; null does nothing.
void dev_lock_release(dev_lock *lock);
// The process that holds the lock of `location`, or 0 when it is free. Only looks: never takes
// the lock, even for a moment.
pid_t dev_lock_holder(const char *location);

// The lock of one device for the life of the object: taken without waiting, given back when the
// object goes. The one owner of a dev_lock for every front end.
class dev_lock_owner
{
  public:
    // Tries to take the lock of the device at USB `location` (empty: a device without one).
    explicit dev_lock_owner(const char *location) : lock_(dev_lock_acquire(location, &holder_)) {}
    ~dev_lock_owner() { dev_lock_release(lock_); }
    dev_lock_owner(const dev_lock_owner &) = delete;
    dev_lock_owner &operator=(const dev_lock_owner &) = delete;
    // Another process holds it: its number (0 when it cannot be told); else -1.
    pid_t busy_with() const { return lock_ || holder_ < 0 ? -1 : holder_; }
    // No lock file could be made anywhere: the device is unguarded.
    bool unguarded() const { return !lock_ && holder_ < 0; }

  private:
    pid_t holder_ = -1;
    dev_lock *lock_;
};
