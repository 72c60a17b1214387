// Shared state names the mutex that guards it, and clang checks every access (-Wthread-safety,
// on in every clang build): a field read or written without its mutex held, or a function that
// needs the mutex called without it, does not compile. Other compilers see plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define PELL_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PELL_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define PELL_CAPABILITY(name) PELL_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock from their construction to their destruction.
#define PELL_SCOPED_CAPABILITY PELL_THREAD_ATTRIBUTE(scoped_lockable)
// A field read and written only with `mutex` held.
#define PELL_GUARDED_BY(mutex) PELL_THREAD_ATTRIBUTE(guarded_by(mutex))
// A function called only with the locks given held.
#define PELL_REQUIRES(...) PELL_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function called only without the locks given held (it takes them).
#define PELL_EXCLUDES(...) PELL_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes, or lets go of, the locks given (none: its own object).
#define PELL_ACQUIRE(...) PELL_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define PELL_RELEASE(...) PELL_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

// std::mutex as the analysis knows it.
class PELL_CAPABILITY("mutex") pell_mutex
{
  public:
    // Waits for the mutex and takes it.
    void lock() PELL_ACQUIRE() { mutex_.lock(); }
    // Lets it go.
    void unlock() PELL_RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a pell_mutex for its own life, as std::lock_guard does.
class PELL_SCOPED_CAPABILITY pell_lock
{
  public:
    // Takes `mutex`.
    explicit pell_lock(pell_mutex &mutex) PELL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    // Lets it go.
    ~pell_lock() PELL_RELEASE() { mutex_.unlock(); }
    pell_lock(const pell_lock &) = delete;
    pell_lock &operator=(const pell_lock &) = delete;

  private:
    pell_mutex &mutex_;
};
