// Feeds arbitrary bytes to every read of the CBOR decoder, to the walk and to the reply lookups.
// AddressSanitizer proves that nothing reads or writes outside the input and the destination
// buffers; the checks below catch what it cannot see: cursors that leave their buffer, failed
// reads that move, counts that drift, and writes into the spare room of a destination.
#include "cbor/cbor.h"
#include "cbor/cbor_dict.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

constexpr int max_walk_depth = 24;
constexpr int max_items_per_level = 4096;

struct input {
    const uint8_t *begin;
    const uint8_t *end;
};

#define REQUIRE(condition)                                                                         \
    do {                                                                                           \
        if (!(condition))                                                                          \
            __builtin_trap();                                                                      \
    } while (0)

bool same_cursor(const cbor_decoder &a, const cbor_decoder &b)
{
    return a.cur == b.cur && a.end == b.end && a.remaining == b.remaining && a.flags == b.flags;
}

void require_inside(const input &in, const cbor_decoder &dec)
{
    REQUIRE(dec.end == in.end);
    REQUIRE(dec.cur >= in.begin && dec.cur <= in.end);
}

// Reads every byte of a returned span, so that a span reaching past the input is reported.
void touch_span(const input &in, const uint8_t *start, uint64_t len)
{
    REQUIRE(start >= in.begin && start <= in.end);
    REQUIRE(len <= static_cast<uint64_t>(in.end - start));
    volatile uint8_t sink = 0;
    for (uint64_t i = 0; i < len; ++i)
        sink = static_cast<uint8_t>(sink ^ start[i]);
    (void)sink;
}

// After a read: success moves forward past one item and counts it; failure moves nothing.
void require_read_outcome(const input &in, const cbor_decoder &before, const cbor_decoder &after,
                          int32_t result, bool counts_item)
{
    require_inside(in, after);
    if (result < 0) {
        REQUIRE(same_cursor(before, after));
        return;
    }
    REQUIRE(after.cur > before.cur);
    REQUIRE(after.flags == before.flags);
    REQUIRE(after.remaining == (counts_item ? before.remaining - 1 : before.remaining));
}

template <typename T, typename Read>
void probe_integer(const input &in, const cbor_decoder &at, Read read, int32_t max_bytes)
{
    cbor_decoder dec = at;
    T value{};
    int32_t r = read(&dec, &value);
    require_read_outcome(in, at, dec, r, true);
    REQUIRE(r < 0 || (r >= 1 && r <= max_bytes && dec.cur - at.cur == r));
}

void probe_strings(const input &in, const cbor_decoder &at)
{
    using string_read = int32_t (*)(cbor_decoder *, const uint8_t **, uint64_t *);
    for (string_read read : {string_read(cbor_get_bstr), string_read(cbor_get_tstr)}) {
        cbor_decoder dec = at;
        const uint8_t *start = nullptr;
        uint64_t len = 0;
        int32_t r = read(&dec, &start, &len);
        require_read_outcome(in, at, dec, r, true);
        if (r >= 0) {
            touch_span(in, start, len);
            REQUIRE(start + len == dec.cur);
        }
    }
}

void probe_simple_values(const input &in, const cbor_decoder &at)
{
    cbor_decoder dec = at;
    require_read_outcome(in, at, dec, cbor_get_null(&dec), true);

    dec = at;
    bool b = false;
    require_read_outcome(in, at, dec, cbor_get_bool(&dec, &b), true);

    dec = at;
    int32_t r = cbor_skip_simple(&dec);
    require_read_outcome(in, at, dec, r, true);
    REQUIRE(r < 0 || (r >= 1 && r <= 9 && dec.cur - at.cur == r));

    dec = at;
    uint32_t tag = 0;
    require_read_outcome(in, at, dec, cbor_get_tag(&dec, &tag), false);
}

// Passing over an item may move the cursor even when it fails, but never out of the input.
void probe_passing_over(const input &in, const cbor_decoder &at)
{
    cbor_decoder dec = at;
    int32_t e = 0;
    int32_t m = 0;
    REQUIRE(cbor_get_decimal_frac(&dec, &e, &m) <= 0);
    require_inside(in, dec);

    dec = at;
    int32_t skipped = cbor_skip(&dec);
    require_inside(in, dec);
    REQUIRE(dec.cur >= at.cur);

    cbor_decoder sub = at;
    const uint8_t *start = nullptr;
    uint64_t len = 0;
    REQUIRE(cbor_get_subcbor(&sub, &start, &len) == skipped);
    REQUIRE(start == at.cur);
    REQUIRE(sub.cur == dec.cur);
    touch_span(in, start, len);
    REQUIRE(start + len == sub.cur);
}

void probe_item(const input &in, const cbor_decoder &at)
{
    probe_integer<uint8_t>(in, at, cbor_get_uint8, 2);
    probe_integer<uint16_t>(in, at, cbor_get_uint16, 3);
    probe_integer<uint32_t>(in, at, cbor_get_uint32, 5);
    probe_integer<int8_t>(in, at, cbor_get_int8, 2);
    probe_integer<int16_t>(in, at, cbor_get_int16, 3);
    probe_integer<int32_t>(in, at, cbor_get_int32, 5);
    probe_strings(in, at);
    probe_simple_values(in, at);
    probe_passing_over(in, at);
}

// Destinations with room to spare: the lookups get a smaller capacity than the storage, and
// the spare element must come back untouched.
constexpr size_t text_room = 32;
constexpr uint64_t text_capacity = text_room - 1;
constexpr size_t array_room = 8;
constexpr uint8_t text_guard = 0xA5;

void probe_lookups(const input &in, const cbor_decoder &at, const char *key)
{
    const cbor_decoder original = at;

    cbor_decoder found{};
    int32_t r = dict_has_value(key, &at, &found);
    REQUIRE(r == 0 || r == -1 || r == DICT_ERR_TYPE);
    require_inside(in, found);
    if (r == 0) {
        REQUIRE(found.end == at.end && found.remaining == at.remaining && found.flags == at.flags);
        // The value may be missing when the map is cut short right after the key.
        REQUIRE(found.cur > at.cur);
    } else {
        REQUIRE(same_cursor(found, at));
    }

    uint32_t number = 0;
    r = dict_has_uint(key, &at, &number);
    REQUIRE(r == 0 || r == -1);

    bool flag = false;
    r = dict_has_bool(key, &at, &flag);
    REQUIRE(r == 0 || r == -1);

    char text[text_room];
    std::memset(text, text_guard, sizeof text);
    r = dict_has_str(key, &at, text, text_capacity);
    REQUIRE(r >= -1 || r == DICT_ERR_TYPE);
    REQUIRE(r <= static_cast<int32_t>(text_capacity));
    REQUIRE(static_cast<uint8_t>(text[text_capacity]) == text_guard);
    // A text that was read is copied without anything after it.
    for (int32_t i = r; i >= 0 && i < static_cast<int32_t>(text_capacity); ++i)
        REQUIRE(static_cast<uint8_t>(text[i]) == text_guard);

    uint32_t values[array_room];
    r = dict_has_32array(key, &at, values, array_room);
    REQUIRE(r == 0 || r == -1);

    // The lookups work on copies; the caller's cursor stays where it was.
    REQUIRE(same_cursor(original, at));

    // Searching in place, as the upgrade does with the "Flash" map.
    cbor_decoder in_place = at;
    if (dict_has_value(key, &in_place, &in_place) == 0)
        require_inside(in, in_place);

    cbor_decoder value{};
    cbor_decoder inside{};
    if (cbor_enter_map(&at, &inside) == 0 && cbor_get_key_tstr(&inside, key, &value) == 0) {
        require_inside(in, value);
        REQUIRE(value.cur > inside.cur);
    }
}

// Learns the length of the text or array under `key` with ample room, then repeats the lookup
// with exactly that room in a heap block (a red zone right behind it) and with one less.
void probe_exact_destinations(const uint8_t *input_end, const cbor_decoder &at, const char *key)
{
    const uint64_t ample = 1024;
    char *ample_text = static_cast<char *>(std::malloc(ample));
    int32_t n = dict_has_str(key, &at, ample_text, ample);
    std::free(ample_text);
    if (n >= 0) {
        REQUIRE(static_cast<uint64_t>(n) <= ample);
        char *exact = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
        exact[n] = static_cast<char>(text_guard);
        REQUIRE(dict_has_str(key, &at, exact, static_cast<uint64_t>(n)) == n);
        if (n > 0) {
            // One byte short: refused, and nothing written behind the smaller room.
            exact[n - 1] = static_cast<char>(text_guard);
            REQUIRE(dict_has_str(key, &at, exact, static_cast<uint64_t>(n - 1)) == -1);
            REQUIRE(static_cast<uint8_t>(exact[n - 1]) == text_guard);
        }
        REQUIRE(static_cast<uint8_t>(exact[n]) == text_guard);
        std::free(exact);
    }

    // Count the elements with the decoder itself, then give the lookup exactly that room.
    cbor_decoder value{};
    if (dict_has_value(key, &at, &value) != 0)
        return;
    cbor_decoder array{};
    if (cbor_enter_array(&value, &array) != 0)
        return;
    uint64_t count = 0;
    uint32_t element = 0;
    while (!cbor_at_end(&array)) {
        if (cbor_get_uint32(&array, &element) < 0)
            return;
        ++count;
    }
    REQUIRE(count <= static_cast<uint64_t>(input_end - at.cur));
    uint32_t *exact = static_cast<uint32_t *>(std::malloc((count + 1) * sizeof(uint32_t)));
    exact[count] = 0xA5A5A5A5u;
    REQUIRE(dict_has_32array(key, &at, exact, count) == 0);
    if (count > 0) {
        exact[count - 1] = 0xA5A5A5A5u;
        REQUIRE(dict_has_32array(key, &at, exact, count - 1) == -1);
        REQUIRE(exact[count - 1] == 0xA5A5A5A5u);
    }
    REQUIRE(exact[count] == 0xA5A5A5A5u);
    std::free(exact);
}

// A key the fuzzer controls, from the first bytes of the input, besides the keys the tool uses.
struct key_set {
    char own[9];
    const char *keys[8];
};

void make_keys(const input &in, key_set *set)
{
    size_t n = static_cast<size_t>(in.end - in.begin);
    if (n > sizeof set->own - 1)
        n = sizeof set->own - 1;
    std::memcpy(set->own, in.begin, n);
    set->own[n] = '\0';
    const char *fixed[] = {"version", "Flash", "Pages", "Total", "Sectors", "App", ""};
    for (size_t i = 0; i < 7; ++i)
        set->keys[i] = fixed[i];
    set->keys[7] = set->own;
}

void walk_items(const input &in, const key_set &keys, cbor_decoder *dec, int depth);

// Walks one item through the real cursor; false when the walk of this level has to stop.
bool walk_item(const input &in, const key_set &keys, cbor_decoder *dec, int depth)
{
    probe_item(in, *dec);
    int32_t type = cbor_get_type(dec);
    REQUIRE(type >= 0 && type <= 7);

    if (type == CBOR_TYPE_MAP)
        for (const char *key : keys.keys) {
            probe_lookups(in, *dec, key);
            probe_exact_destinations(in.end, *dec, key);
        }

    if ((type == CBOR_TYPE_ARRAY || type == CBOR_TYPE_MAP) && depth < max_walk_depth) {
        cbor_decoder sub{};
        int32_t r =
            type == CBOR_TYPE_ARRAY ? cbor_enter_array(dec, &sub) : cbor_enter_map(dec, &sub);
        if (r < 0)
            return false;
        REQUIRE(sub.flags == 1 || sub.flags == 3);
        require_inside(in, sub);
        walk_items(in, keys, &sub, depth + 1);
        if (!cbor_at_end(&sub))
            return false;
        const uint8_t *was = dec->cur;
        cbor_leave_container(dec, &sub);
        require_inside(in, *dec);
        REQUIRE(dec->cur > was);
        return true;
    }

    const uint8_t *was = dec->cur;
    if (cbor_skip(dec) < 0)
        return false;
    require_inside(in, *dec);
    return dec->cur > was;
}

void walk_items(const input &in, const key_set &keys, cbor_decoder *dec, int depth)
{
    for (int n = 0; n < max_items_per_level && !cbor_at_end(dec); ++n) {
        REQUIRE(dec->cur < dec->end);
        if (!walk_item(in, keys, dec, depth))
            return;
    }
}

// The road of a reply through the tool: status code, then the lookups after it.
void read_like_the_tool(const input &in)
{
    cbor_decoder reply{};
    cbor_decoder_init(&reply, in.begin, static_cast<uint64_t>(in.end - in.begin));
    if (cbor_enter_array(&reply, &reply) < 0)
        return;
    int32_t status = 0;
    if (cbor_get_int32(&reply, &status) < 0)
        return;
    require_inside(in, reply);

    char version[text_room];
    std::memset(version, text_guard, sizeof version);
    int32_t len = dict_has_str("version", &reply, version, text_capacity);
    REQUIRE(len <= static_cast<int32_t>(text_capacity));
    REQUIRE(static_cast<uint8_t>(version[text_capacity]) == text_guard);

    cbor_decoder flash = reply;
    if (dict_has_value("Flash", &flash, &flash) < 0)
        return;
    require_inside(in, flash);
    // One pass for all keys finds exactly what a lookup per key finds.
    static const char *const keys[] = {"Pages", "Total", "Sectors", "App", "Pages"};
    constexpr uint32_t key_count = sizeof keys / sizeof keys[0];
    uint32_t each[key_count] = {};
    bool all_found = true;
    for (uint32_t i = 0; i < key_count; ++i) {
        const int32_t found = dict_has_uint(keys[i], &flash, &each[i]);
        REQUIRE(found == 0 || found == DICT_ERR_MISSING);
        all_found = all_found && found == 0;
    }
    uint32_t together[key_count] = {};
    const int32_t found = dict_has_uints(keys, key_count, &flash, together);
    REQUIRE((found == 0) == all_found);
    REQUIRE(found == 0 || found == DICT_ERR_MISSING || found == DICT_ERR_TYPE);
    REQUIRE(found != 0 || std::memcmp(each, together, sizeof each) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A private copy of exactly the input's size, so any read past it lands in a red zone.
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        std::memcpy(copy, data, size);
    const input in{copy, copy + size};

    decode_cbor_print(copy, size);

    cbor_decoder top{};
    cbor_decoder_init(&top, copy, size);
    decode_cbor(&top);
    REQUIRE(top.cur == copy);

    key_set keys;
    make_keys(in, &keys);
    walk_items(in, keys, &top, 0);

    read_like_the_tool(in);

    std::free(copy);
    return 0;
}
