/*
 * Encodes and decodes CBOR one item at a time. When writing, head() puts the major type and its
 * argument into the fewest bytes, and text() and bytes() append their payload behind it. When
 * reading, the typed methods call head() and then check the major type. A failure sticks, so a
 * caller can chain reads and test ok() once at the end.
 */
#include "sim/sim_cbor.h"

namespace pellsim
{
namespace cbor
{

Writer &Writer::head(Major major, uint64_t argument)
{
    const uint8_t top = static_cast<uint8_t>(major << 5);
    if (argument < 24) {
        out_.push_back(static_cast<uint8_t>(top | argument));
        return *this;
    }
    int width;
    uint8_t info;
    // Unsigned 23 fits the first byte, 24 becomes 0x18 0x18, and 500 becomes 0x19 0x01 0xF4.
    if (argument <= 0xFF) {
        width = 1;
        info = 24;
    } else if (argument <= 0xFFFF) {
        width = 2;
        info = 25;
    } else if (argument <= 0xFFFFFFFFu) {
        width = 4;
        info = 26;
    } else {
        width = 8;
        info = 27;
    }
    out_.push_back(static_cast<uint8_t>(top | info));
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out_.push_back(static_cast<uint8_t>(argument >> shift));
    return *this;
}

Writer &Writer::sint(int64_t value)
{
    if (value >= 0)
        return head(Unsigned, static_cast<uint64_t>(value));
    // CBOR stores a negative n as -1 - n, so -500 goes out as 499. Adding 1 before negating keeps
    // INT64_MIN from overflowing.
    return head(Negative, static_cast<uint64_t>(-(value + 1)));
}

Writer &Writer::text(const std::string &value)
{
    head(Text, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

Writer &Writer::bytes(const std::vector<uint8_t> &value)
{
    head(Bytes, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
}

Writer &Writer::boolean(bool value)
{
    out_.push_back(value ? 0xF5 : 0xF4);
    return *this;
}

bool Reader::head(Major &major, uint64_t &argument)
{
    if (!ok_ || pos_ >= size_)
        return fail();
    const uint8_t initial = data_[pos_++];
    major = static_cast<Major>(initial >> 5);
    const uint8_t info = initial & 0x1F;
    if (info < 24) {
        argument = info;
        return true;
    }
    // 28 to 30 are reserved and 31 marks an indefinite length.
    if (info > 27)
        return fail();
    const size_t width = size_t{1} << (info - 24);
    if (size_ - pos_ < width)
        return fail();
    argument = 0;
    for (size_t i = 0; i < width; ++i)
        argument = (argument << 8) | data_[pos_++];
    return true;
}

bool Reader::text(std::string &value)
{
    Major major;
    uint64_t length;
    // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + length could for a
    // huge length.
    if (!head(major, length) || major != Text || length > size_ - pos_)
        return fail();
    value.assign(reinterpret_cast<const char *>(data_ + pos_), static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return true;
}

bool Reader::uint(uint64_t &value)
{
    Major major;
    // A wrong type fails only after head() has overwritten `value`.
    if (!head(major, value) || major != Unsigned)
        return fail();
    return true;
}

bool Reader::is_true()
{
    Major major;
    uint64_t argument;
    // Simple value 21 is true; an encoded false (20) therefore fails the reader too.
    if (!head(major, argument) || major != Simple || argument != 21)
        return fail();
    return true;
}

} // namespace cbor
} // namespace pellsim
