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
