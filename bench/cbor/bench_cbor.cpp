// Reads the firmware version and the flash geometry out of typical device replies with this codec
// (the way the tool does it) and with two peers on the same bytes: Qt's QCborValue::fromCbor,
// which builds the whole document, and Qt's streaming QCborStreamReader, which walks it in place
// as the codec does. Reports each peer's time against the codec's and the heap allocations per
// lookup of each.
#include "allocation_counter.h"
#include "cbor/cbor.h"
#include "cbor/cbor_dict.h"

#include <QByteArray>
#include <QCborArray>
#include <QCborMap>
#include <QCborStreamReader>
#include <QCborValue>
#include <QString>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// ---- The replies, encoded as the device sends them ----

constexpr size_t reply_room = 512;

struct reply {
    const char *label;
    uint8_t bytes[reply_room];
    uint64_t len;
};

struct flash_geometry {
    uint32_t pages, total, sectors, app;
    bool operator==(const flash_geometry &o) const
    {
        return pages == o.pages && total == o.total && sectors == o.sectors && app == o.app;
    }
};

const flash_geometry expected_flash = {512, 65536, 64, 57344};

void begin_reply(reply *r, cbor_encoder *enc, uint64_t pairs)
{
    std::memset(r->bytes, 0xFF, sizeof r->bytes);
    cbor_encoder_init(enc, r->bytes, sizeof r->bytes);
    cbor_fmt_array(enc, 2);
    cbor_fmt_int(enc, 0);
    cbor_fmt_map(enc, pairs);
}

void put_uint_pair(cbor_encoder *enc, const char *key, uint32_t value)
{
    cbor_put_tstr(enc, key);
    cbor_fmt_uint(enc, value);
}

// [0, {"version": "1.2.3"}] and [0, {"build": 42, "version": "2.10.7", "ok": true}]
void make_version_replies(reply out[2])
{
    cbor_encoder enc;
    out[0].label = "plain";
    begin_reply(&out[0], &enc, 1);
    cbor_put_tstr(&enc, "version");
    cbor_put_tstr(&enc, "1.2.3");
    out[0].len = cbor_encoded_len(&enc);

    out[1].label = "extra_pairs";
    begin_reply(&out[1], &enc, 3);
    put_uint_pair(&enc, "build", 42);
    cbor_put_tstr(&enc, "version");
    cbor_put_tstr(&enc, "2.10.7");
    cbor_put_tstr(&enc, "ok");
    cbor_fmt_bool(&enc, true);
    out[1].len = cbor_encoded_len(&enc);
}

const char *const expected_versions[2] = {"1.2.3", "2.10.7"};

// [0, {"Flash": {"Pages": 512, "Total": 65536, "Sectors": 64, "App": 57344}}] and the same
// geometry after another pair, with one more key in another order.
void make_flash_replies(reply out[2])
{
    cbor_encoder enc;
    out[0].label = "plain";
    begin_reply(&out[0], &enc, 1);
    cbor_put_tstr(&enc, "Flash");
    cbor_fmt_map(&enc, 4);
    put_uint_pair(&enc, "Pages", expected_flash.pages);
    put_uint_pair(&enc, "Total", expected_flash.total);
    put_uint_pair(&enc, "Sectors", expected_flash.sectors);
    put_uint_pair(&enc, "App", expected_flash.app);
    out[0].len = cbor_encoded_len(&enc);

    out[1].label = "extra_pairs";
    begin_reply(&out[1], &enc, 2);
    cbor_put_tstr(&enc, "Boot");
    cbor_put_tstr(&enc, "1.0");
    cbor_put_tstr(&enc, "Flash");
    cbor_fmt_map(&enc, 5);
    put_uint_pair(&enc, "Sectors", expected_flash.sectors);
    put_uint_pair(&enc, "Erase", 4096);
    put_uint_pair(&enc, "App", expected_flash.app);
    put_uint_pair(&enc, "Pages", expected_flash.pages);
    put_uint_pair(&enc, "Total", expected_flash.total);
    out[1].len = cbor_encoded_len(&enc);
}

reply version_replies[2];
reply flash_replies[2];

// ---- The lookups ----

constexpr uint64_t version_capacity = 31;

// Opens the reply and reads its status, as the command exchange does; the cursor is left just
// after the status code.
bool codec_open_reply(const reply &r, cbor_decoder *dec)
{
    cbor_decoder_init(dec, r.bytes, r.len);
    if (cbor_enter_array(dec, dec) < 0)
        return false;
    int32_t status = 0;
    return cbor_get_int32(dec, &status) >= 0 && status >= 0;
}

int32_t codec_version(const reply &r, char *text)
{
    cbor_decoder dec;
    if (!codec_open_reply(r, &dec))
        return -1;
    return dict_has_str("version", &dec, text, version_capacity);
}

bool codec_flash(const reply &r, flash_geometry *g)
{
    cbor_decoder dec;
    if (!codec_open_reply(r, &dec))
        return false;
    if (dict_has_value("Flash", &dec, &dec) < 0)
        return false;
    static const char *const keys[] = {"Pages", "Total", "Sectors", "App"};
    uint32_t values[4];
    if (dict_has_uints(keys, 4, &dec, values) < 0)
        return false;
    *g = {values[0], values[1], values[2], values[3]};
    return true;
}

bool qt_open_reply(const reply &r, QCborArray *array)
{
    QCborValue top = QCborValue::fromCbor(reinterpret_cast<const char *>(r.bytes),
                                          static_cast<qsizetype>(r.len));
    if (!top.isArray())
        return false;
    *array = top.toArray();
    QCborValue status = array->at(0);
    return status.isInteger() && status.toInteger() >= 0 && status.toInteger() <= INT32_MAX;
}

bool qt_version(const reply &r, QString *text)
{
    QCborArray array;
    if (!qt_open_reply(r, &array))
        return false;
    QCborValue version = array.at(1).toMap().value(QLatin1String("version"));
    if (!version.isString())
        return false;
    *text = version.toString();
    return true;
}

bool qt_uint32(const QCborMap &map, const char *key, uint32_t *out)
{
    QCborValue v = map.value(QLatin1String(key));
    if (!v.isInteger() || v.toInteger() < 0 || v.toInteger() > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v.toInteger());
    return true;
}

bool qt_flash(const reply &r, flash_geometry *g)
{
    QCborArray array;
    if (!qt_open_reply(r, &array))
        return false;
    QCborMap flash = array.at(1).toMap().value(QLatin1String("Flash")).toMap();
    return qt_uint32(flash, "Pages", &g->pages) && qt_uint32(flash, "Total", &g->total) &&
           qt_uint32(flash, "Sectors", &g->sectors) && qt_uint32(flash, "App", &g->app);
}

// ---- The streaming peer: QCborStreamReader, reading in place with texts into stack buffers ----

constexpr qsizetype stream_key_room = 32;

// Reads the text at the reader into buf[0..room) and moves past it; false when the item is not
// a text, is broken or does not fit. Chunk by chunk, so no QString is made.
bool stream_read_text(QCborStreamReader &reader, char *buf, qsizetype room, qsizetype *len)
{
    if (!reader.isString())
        return false;
    *len = 0;
    for (;;) {
        if (reader.currentStringChunkSize() > room - *len)
            return false;
        QCborStreamReader::StringResult<qsizetype> chunk =
            reader.readStringChunk(buf + *len, room - *len);
        if (chunk.status == QCborStreamReader::EndOfString)
            return true;
        if (chunk.status != QCborStreamReader::Ok)
            return false;
        *len += chunk.data;
    }
}

bool stream_text_is(const char *text, qsizetype len, const char *key)
{
    return static_cast<size_t>(len) == std::strlen(key) &&
           std::memcmp(text, key, static_cast<size_t>(len)) == 0;
}

// Enters the reply array and reads its status; the reader then stands at the reply's map.
bool stream_open_reply(QCborStreamReader &reader)
{
    if (!reader.isArray() || !reader.enterContainer() || !reader.isInteger())
        return false;
    const qint64 status = reader.toInteger();
    if (status < 0 || status > INT32_MAX || !reader.next())
        return false;
    return reader.isMap() && reader.enterContainer();
}

// Moves the reader, inside a map, to the value of `key`.
bool stream_find_key(QCborStreamReader &reader, const char *key)
{
    while (reader.hasNext()) {
        char text[stream_key_room];
        qsizetype len = 0;
        if (!stream_read_text(reader, text, sizeof text, &len))
            return false;
        if (stream_text_is(text, len, key))
            return true;
        if (!reader.next())
            return false;
    }
    return false;
}

bool stream_version(const reply &r, char *text, qsizetype *len)
{
    QCborStreamReader reader(r.bytes, static_cast<qsizetype>(r.len));
    return stream_open_reply(reader) && stream_find_key(reader, "version") &&
           stream_read_text(reader, text, version_capacity, len);
}

// The four keys in one pass over the flash map, as the codec reads them.
bool stream_flash(const reply &r, flash_geometry *g)
{
    QCborStreamReader reader(r.bytes, static_cast<qsizetype>(r.len));
    if (!stream_open_reply(reader) || !stream_find_key(reader, "Flash") || !reader.isMap() ||
        !reader.enterContainer())
        return false;
    const char *const keys[] = {"Pages", "Total", "Sectors", "App"};
    uint32_t *const outputs[] = {&g->pages, &g->total, &g->sectors, &g->app};
    unsigned missing = 0xF;
    while (missing != 0 && reader.hasNext()) {
        char text[stream_key_room];
        qsizetype len = 0;
        if (!stream_read_text(reader, text, sizeof text, &len))
            return false;
        unsigned matched = 0;
        for (unsigned i = 0; i < 4; ++i) {
            if ((missing >> i & 1) && stream_text_is(text, len, keys[i]))
                matched |= 1u << i;
        }
        if (matched != 0) {
            if (!reader.isUnsignedInteger() || reader.toUnsignedInteger() > UINT32_MAX)
                return false;
            for (unsigned i = 0; i < 4; ++i) {
                if (matched >> i & 1)
                    *outputs[i] = static_cast<uint32_t>(reader.toUnsignedInteger());
            }
            missing &= ~matched;
        }
        if (!reader.next())
            return false;
    }
    return missing == 0;
}

// Every reader must find the expected values in every reply, or the comparison means nothing.
bool readers_agree()
{
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        char text[version_capacity + 1] = {};
        int32_t len = codec_version(version_replies[i], text);
        QString qt_text;
        bool qt_ok = qt_version(version_replies[i], &qt_text);
        char stream_text[version_capacity + 1] = {};
        qsizetype stream_len = 0;
        bool stream_ok = stream_version(version_replies[i], stream_text, &stream_len);
        std::string expected = expected_versions[i];
        if (len < 0 || std::string(text, static_cast<size_t>(len)) != expected || !qt_ok ||
            qt_text.toStdString() != expected || !stream_ok ||
            std::string(stream_text, static_cast<size_t>(stream_len)) != expected) {
            std::fprintf(stderr, "version reply %s: readers disagree\n", version_replies[i].label);
            ok = false;
        }
        flash_geometry codec_g{}, qt_g{}, stream_g{};
        if (!codec_flash(flash_replies[i], &codec_g) || !(codec_g == expected_flash) ||
            !qt_flash(flash_replies[i], &qt_g) || !(qt_g == expected_flash) ||
            !stream_flash(flash_replies[i], &stream_g) || !(stream_g == expected_flash)) {
            std::fprintf(stderr, "flash reply %s: readers disagree\n", flash_replies[i].label);
            ok = false;
        }
    }
    return ok;
}

// ---- Benchmarks ----

void BM_version_codec(benchmark::State &state)
{
    const reply &r = version_replies[state.range(0)];
    char text[version_capacity + 1];
    for (auto _ : state) {
        int32_t len = codec_version(r, text);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetLabel(r.label);
}

void BM_version_qt(benchmark::State &state)
{
    const reply &r = version_replies[state.range(0)];
    for (auto _ : state) {
        QString text;
        bool ok = qt_version(r, &text);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(r.label);
}

void BM_version_stream(benchmark::State &state)
{
    const reply &r = version_replies[state.range(0)];
    char text[version_capacity + 1];
    for (auto _ : state) {
        qsizetype len = 0;
        bool ok = stream_version(r, text, &len);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetLabel(r.label);
}

void BM_flash_codec(benchmark::State &state)
{
    const reply &r = flash_replies[state.range(0)];
    flash_geometry g{};
    for (auto _ : state) {
        bool ok = codec_flash(r, &g);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(g);
    }
    state.SetLabel(r.label);
}

void BM_flash_qt(benchmark::State &state)
{
    const reply &r = flash_replies[state.range(0)];
    flash_geometry g{};
    for (auto _ : state) {
        bool ok = qt_flash(r, &g);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(g);
    }
    state.SetLabel(r.label);
}

void BM_flash_stream(benchmark::State &state)
{
    const reply &r = flash_replies[state.range(0)];
    flash_geometry g{};
    for (auto _ : state) {
        bool ok = stream_flash(r, &g);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(g);
    }
    state.SetLabel(r.label);
}

double fastest(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}

// Over repetitions, the fastest one is reported as "min" besides the usual aggregates.
#define LOOKUP_BENCHMARK(f) BENCHMARK(f)->DenseRange(0, 1)->ComputeStatistics("min", fastest)

LOOKUP_BENCHMARK(BM_version_codec);
LOOKUP_BENCHMARK(BM_version_qt);
LOOKUP_BENCHMARK(BM_version_stream);
LOOKUP_BENCHMARK(BM_flash_codec);
LOOKUP_BENCHMARK(BM_flash_qt);
LOOKUP_BENCHMARK(BM_flash_stream);

// ---- Allocations per lookup, counted outside the timed runs ----

constexpr int counted_lookups = 1000;

template <typename Lookup> double allocations_per_lookup(Lookup lookup)
{
    lookup(); // warm up: one-time allocations of the library do not belong to a lookup
    uint64_t before = allocation_count();
    for (int i = 0; i < counted_lookups; ++i)
        lookup();
    return static_cast<double>(allocation_count() - before) / counted_lookups;
}

struct allocation_figures {
    double codec;
    double qt;
    double stream;
};

allocation_figures count_version_allocations()
{
    allocation_figures f{0, 0, 0};
    for (const reply &r : version_replies) {
        f.codec += allocations_per_lookup([&r] {
            char text[version_capacity + 1];
            benchmark::DoNotOptimize(codec_version(r, text));
        });
        f.qt += allocations_per_lookup([&r] {
            QString text;
            benchmark::DoNotOptimize(qt_version(r, &text));
        });
        f.stream += allocations_per_lookup([&r] {
            char text[version_capacity + 1];
            qsizetype len = 0;
            benchmark::DoNotOptimize(stream_version(r, text, &len));
        });
    }
    return {f.codec / 2, f.qt / 2, f.stream / 2};
}

allocation_figures count_flash_allocations()
{
    allocation_figures f{0, 0, 0};
    for (const reply &r : flash_replies) {
        f.codec += allocations_per_lookup([&r] {
            flash_geometry g{};
            benchmark::DoNotOptimize(codec_flash(r, &g));
        });
        f.qt += allocations_per_lookup([&r] {
            flash_geometry g{};
            benchmark::DoNotOptimize(qt_flash(r, &g));
        });
        f.stream += allocations_per_lookup([&r] {
            flash_geometry g{};
            benchmark::DoNotOptimize(stream_flash(r, &g));
        });
    }
    return {f.codec / 2, f.qt / 2, f.stream / 2};
}

// ---- Summary ----

// Keeps the processor time per lookup of every benchmark (the fastest repetition when
// repetitions are asked for: other load on the machine only ever adds time) while the console
// shows the runs as usual. Processor time, not wall time, for the same reason.
class recording_reporter : public benchmark::ConsoleReporter
{
  public:
    // Colours only on a terminal, so that a saved log stays plain text.
    recording_reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            bool single = run.run_type == Run::RT_Iteration;
            bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            std::string name = run.run_name.str();
            if (fastest || (single && !fastest_.count(name)))
                ns_per_lookup[name] = run.GetAdjustedCPUTime();
            if (fastest)
                fastest_.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> ns_per_lookup;

  private:
    std::set<std::string> fastest_;
};

// Geometric mean over the replies of a peer's time divided by the codec's; 0 when a run is
// missing. Every benchmark here reports in the same unit (ns).
double time_ratio(const recording_reporter &rec, const char *lookup, const char *peer)
{
    double log_sum = 0;
    for (int i = 0; i < 2; ++i) {
        std::string suffix = "/" + std::to_string(i);
        auto codec = rec.ns_per_lookup.find(std::string("BM_") + lookup + "_codec" + suffix);
        auto other = rec.ns_per_lookup.find(std::string("BM_") + lookup + "_" + peer + suffix);
        if (codec == rec.ns_per_lookup.end() || other == rec.ns_per_lookup.end())
            return 0;
        log_sum += std::log(other->second / codec->second);
    }
    return std::exp(log_sum / 2);
}

void print_ratio(const recording_reporter &rec, const char *lookup, const char *peer,
                 const char *peer_name)
{
    double ratio = time_ratio(rec, lookup, peer);
    if (ratio > 0)
        std::printf("%s %.1fx", peer_name, ratio);
    else
        std::printf("%s not measured", peer_name);
}

void print_summary_line(const recording_reporter &rec, const char *lookup,
                        const allocation_figures &allocs)
{
    std::printf("%s: time ratio peer/codec: ", lookup);
    print_ratio(rec, lookup, "qt", "QCborValue");
    std::printf(", ");
    print_ratio(rec, lookup, "stream", "QCborStreamReader");
    if (allocations_counted())
        std::printf("; allocations per lookup: codec %g, QCborValue %g, QCborStreamReader %g\n",
                    allocs.codec, allocs.qt, allocs.stream);
    else
        std::printf("; allocations per lookup: not counted in a sanitizer build\n");
}

} // namespace

int main(int argc, char **argv)
{
    make_version_replies(version_replies);
    make_flash_replies(flash_replies);
    if (!readers_agree())
        return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    recording_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    allocation_figures version_allocs = count_version_allocations();
    allocation_figures flash_allocs = count_flash_allocations();
    std::printf("\n");
    print_summary_line(reporter, "version", version_allocs);
    print_summary_line(reporter, "flash", flash_allocs);
    return 0;
}
