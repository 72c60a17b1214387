// The RFC 8949 Appendix A examples, read from data/appendix_a.json at run time: every example is
// passed over by the skip, read back to its value where the decoder has reads for it, and
// written again by the encoder where it has operations for it.
#include "cbor/cbor.h"
#include "hex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// ---- A value tree from JSON or CBOR diagnostic notation (JSON is nearly a subset of it) ----

struct Node {
    enum Kind { Number, Text, Bytes, Array, Map, Tag, Word, Simple, Chunks } kind = Word;
    std::string text;        // Number: as written; Text: UTF-8; Bytes: raw; Word: the keyword
    uint64_t tag = 0;        // Tag number, or the Simple value
    std::vector<Node> items; // Array items; Map keys and values in turn; Tag: its item; Chunks
};

class Parser
{
  public:
    explicit Parser(const std::string &text) : s_(text) {}

    bool parse(Node *out)
    {
        const bool ok = value(out);
        space();
        return ok && pos_ == s_.size();
    }

  private:
    void space()
    {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    bool eat(char c)
    {
        space();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek()
    {
        space();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }

    bool sequence(char close, Node *out, bool pairs)
    {
        if (eat(close))
            return true;
        do {
            Node item;
            if (!value(&item))
                return false;
            out->items.push_back(item);
            if (pairs) {
                Node v;
                if (!eat(':') || !value(&v))
                    return false;
                out->items.push_back(v);
            }
        } while (eat(','));
        return eat(close);
    }

    bool string(Node *out)
    {
        out->kind = Node::Text;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_++];
            if (c == '\\') {
                if (pos_ >= s_.size())
                    return false;
                c = s_[pos_++];
                if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c != '"' && c != '\\' && c != '/')
                    return false; // no other escapes occur in the data
            }
            out->text += c;
        }
        return eat('"');
    }

    bool bytes(Node *out)
    {
        out->kind = Node::Bytes;
        const size_t close = s_.find('\'', pos_);
        if (close == std::string::npos)
            return false;
        const std::vector<uint8_t> b = hex_bytes(s_.substr(pos_, close - pos_));
        out->text.assign(b.begin(), b.end());
        pos_ = close + 1;
        return true;
    }

    bool word_or_number(Node *out)
    {
        const size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '-' || s_[pos_] == '+' || s_[pos_] == '.'))
            ++pos_;
        out->text = s_.substr(start, pos_ - start);
        if (out->text.empty())
            return false;
        const bool numeric =
            std::isdigit(static_cast<unsigned char>(out->text.back())) && out->text != "-Infinity";
        if (out->text == "simple" && eat('(')) {
            Node n;
            if (!word_or_number(&n) || !eat(')'))
                return false;
            out->kind = Node::Simple;
            out->tag = std::strtoull(n.text.c_str(), nullptr, 10);
            return true;
        }
        if (numeric && peek() == '(') {
            eat('(');
            out->kind = Node::Tag;
            out->tag = std::strtoull(out->text.c_str(), nullptr, 10);
            out->items.resize(1);
            return value(&out->items[0]) && eat(')');
        }
        out->kind = numeric ? Node::Number : Node::Word;
        return true;
    }

    bool value(Node *out)
    {
        if (eat('{')) {
            out->kind = Node::Map;
            return sequence('}', out, true);
        }
        if (eat('[')) {
            out->kind = Node::Array;
            return sequence(']', out, false);
        }
        if (eat('"'))
            return string(out);
        if (eat('(')) { // (_ chunk, chunk): an indefinite-length string
            out->kind = Node::Chunks;
            return eat('_') && sequence(')', out, false);
        }
        if (peek() == 'h' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
            pos_ += 2;
            return bytes(out);
        }
        return word_or_number(out);
    }

    const std::string &s_;
    size_t pos_ = 0;
};

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string bytes_text(const uint8_t *b, size_t n)
{
    std::string hex = hex_text(b, n);
    std::string out;
    for (char c : hex)
        if (c != ' ')
            out += c;
    return "h'" + out + "'";
}

// One canonical text per value, so a value read by the decoder compares with the file's.
std::string canonical(const Node &n)
{
    std::string out;
    switch (n.kind) {
    case Node::Number:
    case Node::Word:
        return n.text;
    case Node::Text:
        return quoted(n.text);
    case Node::Bytes:
        return bytes_text(reinterpret_cast<const uint8_t *>(n.text.data()), n.text.size());
    case Node::Simple:
        return "simple(" + std::to_string(n.tag) + ")";
    case Node::Tag:
        return std::to_string(n.tag) + "(" + canonical(n.items[0]) + ")";
    case Node::Array:
    case Node::Chunks:
        for (size_t i = 0; i < n.items.size(); ++i)
            out += (i ? ", " : "") + canonical(n.items[i]);
        return n.kind == Node::Array ? "[" + out + "]" : "(_ " + out + ")";
    case Node::Map:
        for (size_t i = 0; i + 1 < n.items.size(); i += 2)
            out += (i ? ", " : "") + canonical(n.items[i]) + ": " + canonical(n.items[i + 1]);
        return "{" + out + "}";
    }
    return out;
}

struct Example {
    std::string hex;
    bool roundtrip = false;
    Node value; // from `decoded`, or parsed from `diagnostic`
};

const Node *field(const Node &object, const char *name)
{
    for (size_t i = 0; i + 1 < object.items.size(); i += 2)
        if (object.items[i].kind == Node::Text && object.items[i].text == name)
            return &object.items[i + 1];
    return nullptr;
}

std::vector<Example> load_examples()
{
    std::ifstream file(PELL_CBOR_EXAMPLES, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string json = content.str();
    Node root;
    std::vector<Example> examples;
    if (!Parser(json).parse(&root) || root.kind != Node::Map)
        return examples;
    const Node *all = field(root, "examples");
    if (!all || all->kind != Node::Array)
        return examples;
    for (const Node &object : all->items) {
        Example ex;
        const Node *hex = field(object, "hex");
        const Node *roundtrip = field(object, "roundtrip");
        const Node *decoded = field(object, "decoded");
        const Node *diagnostic = field(object, "diagnostic");
        if (!hex || !roundtrip || (!decoded && !diagnostic))
            return {};
        ex.hex = hex->text;
        ex.roundtrip = roundtrip->text == "true";
        if (decoded)
            ex.value = *decoded;
        else if (!Parser(diagnostic->text).parse(&ex.value))
            return {};
        examples.push_back(ex);
    }
    return examples;
}

const std::vector<Example> &examples()
{
    static const std::vector<Example> all = load_examples();
    return all;
}

// ---- Reading an example back with the decoder, and writing what it read with the encoder ----

int32_t read_item(cbor_decoder *dec, std::string *out, cbor_encoder *echo);

int32_t read_container(cbor_decoder *dec, int32_t type, std::string *out, cbor_encoder *echo)
{
    cbor_decoder sub;
    const bool is_map = type == CBOR_TYPE_MAP;
    const int32_t r = is_map ? cbor_enter_map(dec, &sub) : cbor_enter_array(dec, &sub);
    if (r < 0)
        return r;
    const bool indefinite = sub.flags == (CBOR_FLAG_CONTAINER | CBOR_FLAG_INDEFINITE);
    if (indefinite)
        is_map ? cbor_fmt_map_indefinite(echo) : cbor_fmt_array_indefinite(echo);
    else
        is_map ? cbor_fmt_map(echo, sub.remaining / 2) : cbor_fmt_array(echo, sub.remaining);
    *out += is_map ? "{" : "[";
    for (int i = 0; !cbor_at_end(&sub); ++i) {
        if (i > 0)
            *out += is_map && i % 2 ? ": " : ", ";
        const int32_t item = read_item(&sub, out, echo);
        if (item < 0)
            return item;
    }
    *out += is_map ? "}" : "]";
    cbor_leave_container(dec, &sub);
    if (indefinite)
        cbor_fmt_end_indefinite(echo);
    return 0;
}

// Reads one item into canonical text. Major type 7 is read only as false, true or null: the
// decoder has no reads for floating-point numbers or other simple values (-2).
int32_t read_item(cbor_decoder *dec, std::string *out, cbor_encoder *echo)
{
    const int32_t type = cbor_get_type(dec);
    const uint8_t *bytes = nullptr;
    uint64_t len = 0;
    int32_t r = type;
    switch (type) {
    case CBOR_TYPE_UINT: {
        uint32_t v = 0;
        if ((r = cbor_get_uint32(dec, &v)) >= 0) {
            *out += std::to_string(v);
            cbor_fmt_uint(echo, v);
        }
        break;
    }
    case CBOR_TYPE_NINT: {
        int32_t v = 0;
        if ((r = cbor_get_int32(dec, &v)) >= 0) {
            *out += std::to_string(v);
            cbor_fmt_int(echo, v);
        }
        break;
    }
    case CBOR_TYPE_BSTR:
        if ((r = cbor_get_bstr(dec, &bytes, &len)) >= 0) {
            *out += bytes_text(bytes, len);
            cbor_put_bstr(echo, bytes, len);
        }
        break;
    case CBOR_TYPE_TSTR:
        if ((r = cbor_get_tstr(dec, &bytes, &len)) >= 0) {
            *out += quoted(std::string(reinterpret_cast<const char *>(bytes), len));
            cbor_put_tstrn(echo, reinterpret_cast<const char *>(bytes), len);
        }
        break;
    case CBOR_TYPE_ARRAY:
    case CBOR_TYPE_MAP:
        r = read_container(dec, type, out, echo);
        break;
    case CBOR_TYPE_TAG: {
        uint32_t tag = 0;
        if ((r = cbor_get_tag(dec, &tag)) >= 0) {
            cbor_fmt_tag(echo, tag);
            *out += std::to_string(tag) + "(";
            r = read_item(dec, out, echo);
            *out += ")";
        }
        break;
    }
    case CBOR_TYPE_SIMPLE: {
        bool b = false;
        if ((r = cbor_get_bool(dec, &b)) >= 0) {
            *out += b ? "true" : "false";
            cbor_fmt_bool(echo, b);
        } else if ((r = cbor_get_null(dec)) >= 0) {
            *out += "null";
            cbor_fmt_null(echo);
        }
        break;
    }
    default:
        break;
    }
    return r < 0 ? r : 0;
}

// ---- Writing a value from the file with the encoder ----

// Results: 0 written, NOT_WRITABLE for a value the encoder has no operation for, or the
// encoder's failure code.
constexpr int32_t NOT_WRITABLE = -100;

int32_t status(int32_t encoder_result)
{
    return encoder_result < 0 ? encoder_result : 0;
}

int32_t write_value(cbor_encoder *enc, const Node &n);

int32_t write_number(cbor_encoder *enc, const std::string &text)
{
    if (text.find_first_of(".eE") != std::string::npos)
        return status(cbor_fmt_double(enc, std::strtod(text.c_str(), nullptr)));
    errno = 0;
    const bool negative = text[0] == '-';
    const uint64_t magnitude = std::strtoull(text.c_str() + (negative ? 1 : 0), nullptr, 10);
    if (errno == ERANGE)
        return NOT_WRITABLE; // beyond a 64-bit argument
    if (!negative)
        return status(cbor_fmt_uint(enc, magnitude));
    if (magnitude == 0 || magnitude - 1 > static_cast<uint64_t>(INT64_MAX))
        return NOT_WRITABLE; // below the signed 64-bit range the encoder takes
    return status(cbor_fmt_int(enc, -static_cast<int64_t>(magnitude - 1) - 1));
}

int32_t write_items(cbor_encoder *enc, const std::vector<Node> &items)
{
    for (const Node &item : items) {
        const int32_t r = write_value(enc, item);
        if (r != 0)
            return r;
    }
    return 0;
}

int32_t write_value(cbor_encoder *enc, const Node &n)
{
    int32_t head = 0;
    switch (n.kind) {
    case Node::Number:
        return write_number(enc, n.text);
    case Node::Text:
        return status(cbor_put_tstrn(enc, n.text.data(), n.text.size()));
    case Node::Bytes:
        return status(
            cbor_put_bstr(enc, reinterpret_cast<const uint8_t *>(n.text.data()), n.text.size()));
    case Node::Array:
    case Node::Map:
        head = n.kind == Node::Array ? cbor_fmt_array(enc, n.items.size())
                                     : cbor_fmt_map(enc, n.items.size() / 2);
        return head < 0 ? head : write_items(enc, n.items);
    case Node::Tag:
        head = cbor_fmt_tag(enc, n.tag);
        return head < 0 ? head : write_items(enc, n.items);
    case Node::Word:
        if (n.text == "true" || n.text == "false")
            return status(cbor_fmt_bool(enc, n.text == "true"));
        if (n.text == "null")
            return status(cbor_fmt_null(enc));
        if (n.text == "Infinity" || n.text == "-Infinity" || n.text == "NaN") {
            const double v =
                n.text == "NaN" ? std::nan("") : (n.text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
            return status(cbor_fmt_double(enc, v));
        }
        return NOT_WRITABLE; // undefined
    case Node::Simple:
    case Node::Chunks:
        return NOT_WRITABLE; // no operations for other simple values or chunked strings
    }
    return NOT_WRITABLE;
}

bool is_float(const std::string &hex)
{
    return hex.compare(0, 2, "f9") == 0 || hex.compare(0, 2, "fa") == 0 ||
           hex.compare(0, 2, "fb") == 0;
}

// Every test here fails when the file gives no example, rather than passing over nothing.
class CborAppendixA : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(examples().empty()) << "no example read from " PELL_CBOR_EXAMPLES;
    }
};

TEST_F(CborAppendixA, FileLoads)
{
    for (const Example &ex : examples())
        EXPECT_FALSE(hex_bytes(ex.hex).empty()) << ex.hex;
}

// Every example is passed over whole, except the two indefinite-length strings, which the
// decoder refuses wherever a string is read (-1).
TEST_F(CborAppendixA, EveryExampleIsSkippedWhole)
{
    const std::map<std::string, int32_t> refused = {
        {"5f42010243030405ff", -1},
        {"7f657374726561646d696e67ff", -1},
    };
    for (const Example &ex : examples()) {
        SCOPED_TRACE(ex.hex);
        const std::vector<uint8_t> bytes = hex_bytes(ex.hex);
        cbor_decoder dec;
        cbor_decoder_init(&dec, bytes.data(), bytes.size());
        const uint8_t *start = nullptr;
        uint64_t len = 0;
        const auto it = refused.find(ex.hex);
        if (it != refused.end()) {
            EXPECT_EQ(cbor_get_subcbor(&dec, &start, &len), it->second);
            EXPECT_EQ(len, 0u);
            continue;
        }
        EXPECT_EQ(cbor_get_subcbor(&dec, &start, &len), 0);
        EXPECT_EQ(len, bytes.size());
        EXPECT_TRUE(cbor_at_end(&dec));
    }
}

// Simple value 24 written with a one-byte argument is not well-formed under RFC 8949, but the
// decoder passes any simple-value head of up to 8 argument bytes, so it is accepted as a
// two-byte item; no read returns it as a value.
TEST_F(CborAppendixA, SimpleValue24InAOneByteArgumentIsPassedOver)
{
    const std::vector<uint8_t> bytes = hex_bytes("f818");
    cbor_decoder dec;
    cbor_decoder_init(&dec, bytes.data(), bytes.size());
    bool b;
    EXPECT_EQ(cbor_get_bool(&dec, &b), -2);
    EXPECT_EQ(cbor_get_null(&dec), -2);
    EXPECT_EQ(cbor_skip_simple(&dec), 2);
    EXPECT_TRUE(cbor_at_end(&dec));
}

// Every item of major type 7 (floats, false/true/null, undefined, other simple values) is
// passed by cbor_skip_simple as one head.
TEST_F(CborAppendixA, SimpleAndFloatItemsAreOneHead)
{
    for (const Example &ex : examples()) {
        if (ex.hex.compare(0, 1, "f") != 0)
            continue;
        SCOPED_TRACE(ex.hex);
        const std::vector<uint8_t> bytes = hex_bytes(ex.hex);
        cbor_decoder dec;
        cbor_decoder_init(&dec, bytes.data(), bytes.size());
        EXPECT_EQ(cbor_skip_simple(&dec), static_cast<int32_t>(bytes.size()));
    }
}

// Each example reads back to the file's value, or fails with the code given here. Where the
// read succeeds, writing back what was read gives the example's exact bytes (indefinite-length
// containers included).
TEST_F(CborAppendixA, ExamplesDecodeToTheirValues)
{
    // Integers beyond the 32-bit reads and indefinite-length strings are refused (-1);
    // floating-point numbers and simple values other than false/true/null have no read (-2).
    const std::map<std::string, int32_t> refused = {
        {"1b000000e8d4a51000", -1},
        {"1bffffffffffffffff", -1},
        {"3bffffffffffffffff", -1},
        {"5f42010243030405ff", -1},
        {"7f657374726561646d696e67ff", -1},
        {"f7", -2},
        {"f0", -2},
        {"f8ff", -2},
        {"c1fb41d452d9ec200000", -2}, // tag 1 on a double
    };
    // The file gives bignums as the numbers they stand for; the decoder reads the tag and the
    // byte string.
    const std::map<std::string, std::string> read_as = {
        {"c249010000000000000000", "2(h'010000000000000000')"},
        {"c349010000000000000000", "3(h'010000000000000000')"},
    };
    for (const Example &ex : examples()) {
        SCOPED_TRACE(ex.hex);
        const std::vector<uint8_t> bytes = hex_bytes(ex.hex);
        cbor_decoder dec;
        cbor_decoder_init(&dec, bytes.data(), bytes.size());
        uint8_t echo_buf[128];
        cbor_encoder echo;
        cbor_encoder_init(&echo, echo_buf, sizeof echo_buf);
        std::string text;
        const int32_t r = read_item(&dec, &text, &echo);

        const auto refusal = refused.find(ex.hex);
        if (refusal != refused.end() || is_float(ex.hex)) {
            EXPECT_EQ(r, is_float(ex.hex) ? -2 : refusal->second);
            continue;
        }
        ASSERT_EQ(r, 0);
        const auto special = read_as.find(ex.hex);
        EXPECT_EQ(text, special != read_as.end() ? special->second : canonical(ex.value));
        EXPECT_TRUE(cbor_at_end(&dec));
        EXPECT_EQ(hex_text(echo_buf, static_cast<size_t>(echo.cur - echo_buf)), hex_text(bytes));
    }
}

// Examples in the form an encoder writes (`roundtrip`) encode from the file's value to exactly
// their bytes, floats included, except those listed here.
TEST_F(CborAppendixA, EncoderWritesTheExamples)
{
    const std::map<std::string, const char *> exceptions = {
        // Integers whose magnitude needs more than a 64-bit argument.
        {"c249010000000000000000", nullptr},
        {"c349010000000000000000", nullptr},
        // Below the signed 64-bit range of cbor_fmt_int.
        {"3bffffffffffffffff", nullptr},
        // Undefined and other simple values have no operation.
        {"f7", nullptr},
        {"f0", nullptr},
        {"f8ff", nullptr},
        // 2^-24 is a subnormal half; values whose half form is subnormal go out as singles.
        {"f90001", "fa33800000"},
    };
    for (const Example &ex : examples()) {
        if (!ex.roundtrip)
            continue;
        SCOPED_TRACE(ex.hex);
        uint8_t buf[128];
        cbor_encoder enc;
        cbor_encoder_init(&enc, buf, sizeof buf);
        const int32_t r = write_value(&enc, ex.value);
        const std::string written = hex_text(buf, static_cast<size_t>(enc.cur - buf));
        const auto it = exceptions.find(ex.hex);
        if (it != exceptions.end() && it->second == nullptr) {
            EXPECT_EQ(r, NOT_WRITABLE);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(written, hex_norm(it != exceptions.end() ? it->second : ex.hex));
        EXPECT_EQ(cbor_encoded_len(&enc), static_cast<uint64_t>(enc.cur - buf));
    }
}

} // namespace
