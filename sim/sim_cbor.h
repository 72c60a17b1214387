// The simulated device's own CBOR reader and writer. Deliberately independent of the tool's
// codec, so that a fault in one cannot hide a fault in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellsim
{
namespace cbor
{

enum Major : uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,
};

// Appends items to a growing byte vector.
class Writer
{
  public:
    Writer &head(Major major, uint64_t argument);
    Writer &uint(uint64_t value) { return head(Unsigned, value); }
    Writer &sint(int64_t value);
    Writer &text(const std::string &value);
    Writer &bytes(const std::vector<uint8_t> &value);
    Writer &array(uint64_t count) { return head(Array, count); }
    Writer &map(uint64_t count) { return head(Map, count); }
    Writer &boolean(bool value);
    const std::vector<uint8_t> &out() const { return out_; }

  private:
    std::vector<uint8_t> out_;
};

// Reads items from a byte range; any malformation turns `ok()` false for good.
// Only definite lengths are accepted: the device never sees anything else from a sound host.
class Reader
{
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool head(Major &major, uint64_t &argument);
    bool text(std::string &value);
    bool uint(uint64_t &value);
    bool is_true();
    size_t position() const { return pos_; }
    bool ok() const { return ok_; }

  private:
    bool fail()
    {
        ok_ = false;
        return false;
    }
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace cbor
} // namespace pellsim
