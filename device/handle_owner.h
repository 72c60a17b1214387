// Unique ownership of an open dev_handle: the handle is closed through its own close slot when
// its owner goes, so that no failure path has to remember to close it.
#pragma once

#include "device/device.h"

class handle_owner
{
  public:
    explicit handle_owner(dev_handle *handle = nullptr) : handle_(handle) {}
    ~handle_owner() { reset(); }
    handle_owner(handle_owner &&other) noexcept : handle_(other.release()) {}
    handle_owner &operator=(handle_owner &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    handle_owner(const handle_owner &) = delete;
    handle_owner &operator=(const handle_owner &) = delete;

    // The handle owned, or null.
    dev_handle *get() const { return handle_; }
    dev_handle *operator->() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Gives the handle up without closing it.
    dev_handle *release()
    {
        dev_handle *handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Closes the handle owned (if any) and takes `handle` instead.
    void reset(dev_handle *handle = nullptr)
    {
        dev_handle *old = handle_;
        handle_ = handle;
        if (old)
            old->close(old);
    }

  private:
    dev_handle *handle_;
};
