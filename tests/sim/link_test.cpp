// The device as seen through hidapi: enumeration, report framing both ways, request decoding,
// injected faults and read timing.
#include "sim_client.h"

#include <algorithm>
#include <chrono>
#include <cwchar>

using namespace simtest;
using pellsim::Fault;
using pellsim::Mode;
using pellsim::RequestKind;

namespace
{


// ---- enumeration and handles ----

using EnumerationTest = SimTest;

// hid_enumerate hands over a list that the caller must release with hid_free_enumeration. The
// simulator counts the lists still held, and the fixture's TearDown expects that count to be zero,
// so a test that forgets the release fails there.
TEST_F(EnumerationTest, ListsTheDeviceUnderTheIdentityOfItsMode)
{
    hid_device_info *list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->vendor_id, 0x20A0);
    EXPECT_EQ(list->product_id, 0x0008);
    EXPECT_STREQ(list->path, pellsim::first_device().path().c_str());
    EXPECT_EQ(list->interface_number, 0);
    EXPECT_EQ(list->usage_page, 0xFF00);
    EXPECT_EQ(list->usage, 1);
    EXPECT_NE(list->manufacturer_string, nullptr);
    EXPECT_NE(list->product_string, nullptr);
    EXPECT_NE(list->serial_number, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(pellsim::enumerations_outstanding(), 1);
    hid_free_enumeration(list);

    // Plugging the device in as a bootloader changes its product id from 0x0008 to 0x0007 but
    // leaves its path alone. The mode therefore has to be read from the id, while the path still
    // identifies the device.
    pellsim::first_device().plug(Mode::Bootloader);
    EXPECT_EQ(find_device(0x0008), "");
    EXPECT_EQ(find_device(0x0007), pellsim::first_device().path());
    // The direct call above and one call inside each find_device make three.
    EXPECT_EQ(pellsim::enumerate_calls(), 3);
}

// An empty bus gives a null list, which does not count as outstanding and needs no release. A
// failed open leaves no handle to ask for the reason, so hid_error has to give a text for a null
// handle.
TEST_F(EnumerationTest, NothingAttachedGivesNoList)
{
    pellsim::first_device().unplug();
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);
    EXPECT_EQ(hid_open_path(pellsim::first_device().path().c_str()), nullptr);
    EXPECT_NE(hid_error(nullptr), nullptr);
    EXPECT_EQ(pellsim::enumerations_outstanding(), 0);
}

// The flag before_device decides on which side of the real device a ghost is listed. The interface
// numbers come out as 2, 1, 3, so a list sorted by interface number would fail here.
TEST_F(EnumerationTest, GhostsSurroundTheDeviceInOrder)
{
    pellsim::Ghost before;
    before.interface_number = 2;
    pellsim::Ghost after;
    after.pid = 0x0007;
    after.interface_number = 3;
    after.before_device = false;
    after.opens = true;
    pellsim::add_ghost(before);
    pellsim::add_ghost(after);
    pellsim::first_device().set_interface_number(1);

    hid_device_info *list = hid_enumerate(0, 0);
    std::vector<int> interfaces;
    std::vector<std::string> paths;
    for (hid_device_info *e = list; e; e = e->next) {
        interfaces.push_back(e->interface_number);
        paths.push_back(e->path);
    }
    EXPECT_EQ(interfaces, (std::vector<int>{2, 1, 3}));
    // A path is all that hid_open_path receives, so each ghost needs one of its own; with equal
    // paths the two opens below could not have different outcomes.
    EXPECT_EQ(paths[1], pellsim::first_device().path());
    EXPECT_NE(paths[0], paths[2]);

    // The first ghost does not open; the second one opens but never answers.
    EXPECT_EQ(hid_open_path(paths[0].c_str()), nullptr);
    hid_device *ghost = hid_open_path(paths[2].c_str());
    ASSERT_NE(ghost, nullptr);
    // A result of 0 means that the ghost accepted the full 65-byte write. The read then runs out,
    // and the request log of the real device stays empty because traffic is kept apart by handle.
    EXPECT_EQ(send(ghost, version_query()), 0);
    uint8_t report[65];
    EXPECT_EQ(hid_read_timeout(ghost, report, sizeof report, 50), 0);
    EXPECT_TRUE(pellsim::first_device().requests().empty());
    // This handle did not come from the fixture's open(), so TearDown does not know it. Left open,
    // it would make the final open_handles() check fail.
    hid_close(ghost);
    hid_free_enumeration(list);
}

// The ghost shares the product id 0x0008 but has another vendor, so a filter that compared only
// the product would list two entries. The last call asks for the right vendor with the
// bootloader's id, which nothing on the bus carries while the device runs its application.
TEST_F(EnumerationTest, EnumerationFiltersByVendorAndProduct)
{
    pellsim::Ghost other;
    other.vid = 0x1234;
    other.pid = 0x0008;
    pellsim::add_ghost(other);
    hid_device_info *list = hid_enumerate(0x20A0, 0x0008);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->path, pellsim::first_device().path().c_str());
    EXPECT_EQ(list->next, nullptr);
    hid_free_enumeration(list);
    EXPECT_EQ(hid_enumerate(0x20A0, 0x0007), nullptr);
}

// The counters record calls made by the host itself: opening a path between the two hid_init calls
// does not add to init_calls, which ends at 2.
TEST_F(EnumerationTest, HandlesStringsAndInitCounters)
{
    EXPECT_EQ(hid_init(), 0);
    hid_device *dev = open();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(pellsim::open_handles(), 1);
    // A second init and an exit while the handle is open leave it working.
    EXPECT_EQ(hid_init(), 0);
    EXPECT_EQ(hid_exit(), 0);
    EXPECT_EQ(pellsim::init_calls(), 2);
    EXPECT_EQ(pellsim::exit_calls(), 1);
    EXPECT_EQ(transact(dev, mem_query()).result, 65);

    wchar_t text[255];
    EXPECT_EQ(hid_get_manufacturer_string(dev, text, 255), 0);
    EXPECT_GT(std::wcslen(text), 0u);
    EXPECT_EQ(hid_get_product_string(dev, text, 255), 0);
    EXPECT_GT(std::wcslen(text), 0u);
    // The length counts wide characters including the terminator, so a buffer of 3 holds two
    // characters and the closing null.
    EXPECT_EQ(hid_get_serial_number_string(dev, text, 3), 0);
    EXPECT_EQ(std::wcslen(text), 2u) << "the string is cut to the buffer";
    close(dev);
    EXPECT_EQ(pellsim::open_handles(), 0);
}

// The flood is queued by the act of opening, so its size must be set before open(). Three reads
// each find a report, and the fourth finds the queue empty and returns 0. With a buffer of 64 the
// result is 64, since a read never returns more than it was given room for.
TEST_F(EnumerationTest, FloodIsPendingRightAfterOpen)
{
    pellsim::first_device().set_flood_on_open(3);
    hid_device *dev = open();
    uint8_t report[65];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hid_read_timeout(dev, report, 64, 100), 64);
    EXPECT_EQ(hid_read_timeout(dev, report, 64, 100), 0);
}

// ---- framing ----

using FramingTest = SimTest;

TEST_F(FramingTest, VersionQueryRoundTrip)
{
    hid_device *dev = open();
    EXPECT_EQ(send(dev, version_query()), 0);
    uint8_t report[65];
    ASSERT_EQ(hid_read_timeout(dev, report, sizeof report, 100), 65);
    // The payload is an array of status 0 and a map with one text pair. It takes 4 bytes up to the
    // key's header, 7 for "version", 1 for the next header and 5 for "1.0.0", 17 in all, so the
    // length byte in report[1] is 0x11.
    const Bytes expected =
        cat(cat({0x82, 0x00, 0xA1, 0x67}, text_bytes("version")), cat({0x65}, text_bytes("1.0.0")));
    EXPECT_EQ(report[0], 0x02);
    ASSERT_EQ(report[1], expected.size());
    EXPECT_EQ(Bytes(report + 2, report + 2 + expected.size()), expected);
    // What follows the payload is filled with 0xFF up to byte 64. The length byte alone tells
    // where the message ends, so padding must never be parsed as content.
    EXPECT_TRUE(std::all_of(report + 2 + expected.size(), report + 65,
                            [](uint8_t b) { return b == 0xFF; }));

    ASSERT_EQ(pellsim::first_device().requests().size(), 1u);
    EXPECT_EQ(pellsim::first_device().requests()[0].kind, RequestKind::Version);
    EXPECT_EQ(pellsim::first_device().requests()[0].mode, Mode::Application);
    // The log keeps the joined message without framing, whereas written_reports() keeps the 65
    // bytes as written, report id and padding included.
    EXPECT_EQ(pellsim::first_device().requests()[0].raw, version_query());
    ASSERT_EQ(pellsim::first_device().written_reports().size(), 1u);
    EXPECT_EQ(pellsim::first_device().written_reports()[0], frame(version_query())[0]);
}

// The reply fills a 65-byte report, but only the first 10 bytes are copied and the result is the
// number copied, not the size of the report.
TEST_F(FramingTest, ReadCopiesAtMostTheBufferLength)
{
    hid_device *dev = open();
    send(dev, mem_query());
    uint8_t report[10];
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), 10);
    EXPECT_EQ(report[0], 0x02);
}

// The defaults agree with each other: 0x0200 is 512 pages, and at 128 bytes a page that makes
// 0x00010000, or 65536 bytes in total. The application area of 0xE000 is 57344 bytes, and there
// are 0x40, or 64, sectors.
TEST_F(FramingTest, BootloaderMemReplyCarriesTheGeometry)
{
    pellsim::first_device().plug(Mode::Bootloader);
    hid_device *dev = open();
    const Received got = transact(dev, mem_query());
    ASSERT_GT(got.result, 0);
    EXPECT_EQ(Bytes(got.message.begin(), got.message.begin() + 2), (Bytes{0x82, 0x00}));
    // Each geometry value follows its key with the default geometry.
    const std::vector<std::pair<std::string, Bytes>> values = {
        {"Pages", {0x19, 0x02, 0x00}},
        {"Total", {0x1A, 0x00, 0x01, 0x00, 0x00}},
        {"Sectors", {0x18, 0x40}},
        {"App", {0x19, 0xE0, 0x00}},
    };
    // The header of a text shorter than 24 bytes is 0x60 plus its length, so "Pages" starts with
    // 0x65. Key and value are searched for as one run of bytes, which ties each value to its key
    // without fixing the order of the map.
    for (const auto &[key, value] : values) {
        const Bytes wanted =
            cat(cat({static_cast<uint8_t>(0x60 + key.size())}, text_bytes(key)), value);
        EXPECT_NE(std::search(got.message.begin(), got.message.end(), wanted.begin(), wanted.end()),
                  got.message.end())
            << key;
    }
}

// Reply sizes around the report boundaries and the headers that carry them.
TEST_F(FramingTest, ReplyHeadersAtReportBoundaries)
{
    struct Case {
        size_t size;
        std::vector<uint8_t> headers;
    };
    // A report carries 63 payload bytes. A final report has its length as header; one with more to
    // follow has 0x80 plus its sequence number. So 63 bytes fit in one report with 0x3F, 64 need
    // 0x80 and then 0x01, and 126 end in a full report with 0x3F rather than an extra empty one.
    // An empty reply still takes one report, with header 0x00.
    const Case cases[] = {
        {0, {0x00}},        {1, {0x01}},         {63, {0x3F}},
        {64, {0x80, 0x01}}, {126, {0x80, 0x3F}}, {127, {0x80, 0x81, 0x01}},
    };
    hid_device *dev = open();
    for (const Case &c : cases) {
        Bytes reply(c.size);
        for (size_t i = 0; i < c.size; ++i)
            reply[i] = static_cast<uint8_t>(i);
        // The count of 1 applies to the next memory query after this call, not to the first one of
        // the test, so each pass sets its own reply on the same handle.
        pellsim::first_device().set_reply(RequestKind::Mem, reply, 1);
        const Received got = transact(dev, mem_query());
        EXPECT_EQ(got.headers, c.headers) << c.size;
        EXPECT_EQ(got.message, reply) << c.size;
    }
}

TEST_F(FramingTest, MultiReportRequestIsJoined)
{
    pellsim::first_device().plug(Mode::Bootloader);
    hid_device *dev = open();
    Bytes data(384);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // The header fields and separator take 23 bytes: 7 for the "flash" map, 7 for the "write" map,
    // 1 for page 0, 4 for the "len" key, 3 for the number 384 and 1 for the separator. With the
    // data that makes 407 bytes, or six full reports and a seventh with 29.
    const Bytes request = flash_write_request(0, data);
    EXPECT_EQ(transact(dev, request).message, kOk);
    ASSERT_EQ(pellsim::first_device().requests().size(), 1u);
    const pellsim::Request r = pellsim::first_device().requests()[0];
    EXPECT_EQ(r.kind, RequestKind::FlashWrite);
    EXPECT_EQ(r.page, 0u);
    EXPECT_EQ(r.len, 384u);
    EXPECT_EQ(r.raw, request);
    EXPECT_EQ(pellsim::first_device().written_reports().size(), (request.size() + 62) / 63);
    // The flash image equals the data exactly, so the separator byte was not stored and no erased
    // pages are included in what flash() returns.
    EXPECT_EQ(pellsim::first_device().flash(), data);
}

TEST_F(FramingTest, OutOfSequenceReportSpoilsTheMessage)
{
    hid_device *dev = open();
    // The query takes 9 bytes and the zeros bring it to 109, which splits into 63 and 46. A second
    // report is needed because a message of one report has no sequence number to spoil.
    std::vector<Bytes> reports = frame(cat(version_query(), Bytes(100, 0)));
    ASSERT_EQ(reports.size(), 2u);
    reports[0][1] = 0x81; // the first report must carry sequence number 0
    for (const Bytes &r : reports)
        hid_write(dev, r.data(), r.size());
    EXPECT_EQ(receive(dev).message, kRefused);
    ASSERT_FALSE(pellsim::first_device().requests().empty());
    EXPECT_EQ(pellsim::first_device().requests()[0].kind, RequestKind::Unknown);
    // What followed the broken report is refused as well; then the device is ready again.
    for (Received rest = receive(dev); rest.result > 0; rest = receive(dev))
        EXPECT_EQ(rest.message, kRefused);
    EXPECT_EQ(transact(dev, mem_query()).message.at(1), 0x00);
}

// The full report is 65 bytes with its id. A write of 64 is turned down before it is logged, so it
// cannot leave half a message behind in the device.
TEST_F(FramingTest, WritesOfAnotherSizeFail)
{
    hid_device *dev = open();
    Bytes report = frame(mem_query())[0];
    EXPECT_EQ(hid_write(dev, report.data(), 64), -1);
    EXPECT_NE(hid_error(dev), nullptr);
    EXPECT_TRUE(pellsim::first_device().written_reports().empty());
}

// ---- request decoding ----

TEST_F(SimTest, MalformedRequestsAreRefused)
{
    // Each entry breaks one rule of the format. In the fifth, for example, 0x67 promises seven
    // characters but only three follow, so the decoder has to stop at the end of the input. In the
    // sixth the structure is valid, but a reset counts only with the value true, 0xF5.
    const std::vector<Bytes> requests = {
        {0x80},                               // an array, not a map
        {0xA0},                               // an empty map
        {0xA1, 0x01, 0x02},                   // a key that is not text
        cat({0xA1, 0x63}, text_bytes("foo")), // an unknown request
        {0xA2, 0x67, 'v', 'e', 'r'},          // a key cut short
        cat(cat(cat({0xA1, 0x67}, text_bytes("upgrade")), cat({0xA1, 0x65}, text_bytes("reset"))),
            {0xF4}), // reset: false
        cat(cat(cat({0xA1, 0x65}, text_bytes("flash")), cat({0xA1, 0x65}, text_bytes("write"))),
            {0x00}),                                           // a write without its length
        cat(cat({0xBF, 0x67}, text_bytes("version")), {0xFF}), // indefinite map
    };
    hid_device *dev = open();
    for (const Bytes &request : requests) {
        // Clearing the log makes the size check below mean that this one entry was recorded. A
        // refused request is still logged, with the kind Unknown.
        pellsim::first_device().clear_requests();
        EXPECT_EQ(transact(dev, request).message, kRefused) << testing::PrintToString(request);
        ASSERT_EQ(pellsim::first_device().requests().size(), 1u);
        EXPECT_EQ(pellsim::first_device().requests()[0].kind, RequestKind::Unknown);
    }
}

TEST_F(SimTest, EachRequestIsRecognised)
{
    struct Case {
        Bytes request;
        RequestKind kind;
    };
    // The order matters: the checks after the loop take the page and length from index 4, the
    // flash write. The reset comes last because answering it makes the device reboot.
    const Case cases[] = {
        {version_query(), RequestKind::Version},
        {mem_query(), RequestKind::Mem},
        {done_request(), RequestKind::Done},
        {verify_request(), RequestKind::Verify},
        {flash_write_request(5, Bytes(128, 0)), RequestKind::FlashWrite},
        {reset_request(), RequestKind::Reset},
    };
    hid_device *dev = open();
    // The replies are left unread, as only the log is of interest. Decoding does not depend on the
    // mode: the flash write and the verify are recognised although the application refuses to
    // carry them out.
    for (const Case &c : cases)
        send(dev, c.request);
    ASSERT_EQ(pellsim::first_device().requests().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(pellsim::first_device().requests()[i].kind, cases[i].kind) << i;
    EXPECT_EQ(pellsim::first_device().requests()[4].page, 5u);
    EXPECT_EQ(pellsim::first_device().requests()[4].len, 128u);
}

TEST_F(SimTest, ApplicationRefusesBootloaderRequestsAndTheReverse)
{
    struct Case {
        Mode mode;
        Bytes request;
        Bytes reply_start;
    };
    const Case cases[] = {
        {Mode::Application, flash_write_request(0, Bytes(128, 0)), kRefused},
        {Mode::Application, verify_request(), kRefused},
        {Mode::Application, done_request(), kOk},
        {Mode::Application, mem_query(), {0x82, 0x00}},
        {Mode::Bootloader, version_query(), kRefused},
        {Mode::Bootloader, done_request(), kRefused},
        {Mode::Bootloader, mem_query(), {0x82, 0x00}},
    };
    // The mode is set before opening because a handle does not outlive a new plug. Each row
    // therefore opens its own handle and closes it again.
    for (const Case &c : cases) {
        pellsim::first_device().plug(c.mode);
        hid_device *dev = open();
        const Bytes reply = transact(dev, c.request).message;
        // Only the first two bytes are compared: a refusal or a plain success is complete with
        // them, while the memory reply goes on with its map after 0x82, 0x00.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), c.reply_start)
            << testing::PrintToString(c.request);
        close(dev);
    }
    // The flag comes from the third row, the one accepted "done", and has survived the later plugs
    // into bootloader mode.
    EXPECT_TRUE(pellsim::first_device().done_received());
}

// ---- faults ----

using FaultTest = SimTest;

TEST_F(FaultTest, ReplyFaults)
{
    struct Case {
        Fault fault;
        std::vector<uint8_t> headers;
        std::vector<int> counts;
        Bytes message_start;
    };
    // In the over-long reply four full reports and a last one of 48 make 300 bytes. The bad last
    // length is 0x45, or 69, more than the 63 a report can hold. In the short read the header
    // still says 17 while only 10 bytes are delivered, so a host has to compare the two.
    const Case cases[] = {
        {Fault::NegativeStatus, {0x02}, {65}, kRefused},
        {Fault::NotArray, {0x09}, {65}, {0xA1}},
        {Fault::OverLongReply, {0x80, 0x81, 0x82, 0x83, 48}, {65, 65, 65, 65, 65}, {0x82, 0x00}},
        {Fault::BadLastLength, {0x45}, {65}, {0x82, 0x00}},
        {Fault::ShortRead, {0x11}, {10}, {0x82, 0x00}},
    };
    hid_device *dev = open();
    for (const Case &c : cases) {
        pellsim::first_device().inject(c.fault, RequestKind::Version);
        const Received got = transact(dev, version_query());
        EXPECT_EQ(got.headers, c.headers) << static_cast<int>(c.fault);
        EXPECT_EQ(got.counts, c.counts) << static_cast<int>(c.fault);
        EXPECT_EQ(Bytes(got.message.begin(), got.message.begin() + c.message_start.size()),
                  c.message_start)
            << static_cast<int>(c.fault);
        // The fault hit one request only.
        EXPECT_EQ(transact(dev, version_query()).headers, std::vector<uint8_t>{0x11});
    }
}

// The fault drops only the answer. The request itself was received and logged, so a host that
// times out cannot conclude that the device did nothing.
TEST_F(FaultTest, NoReplyLeavesTheReadEmpty)
{
    hid_device *dev = open();
    pellsim::first_device().inject(Fault::NoReply);
    EXPECT_EQ(transact(dev, mem_query()).result, 0);
    EXPECT_EQ(pellsim::first_device().requests().size(), 1u);
}

// The error uses up one read but not the report in the queue. The next read gets the original
// answer without the query being sent again.
TEST_F(FaultTest, ReadErrorFailsOneReadAndTheReplyStaysPending)
{
    hid_device *dev = open();
    pellsim::first_device().inject(Fault::ReadError, RequestKind::Mem);
    send(dev, mem_query());
    uint8_t report[65];
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), -1);
    EXPECT_NE(std::wcslen(hid_error(dev)), 0u);
    EXPECT_EQ(receive(dev).message.at(1), 0x00);
}

// The memory query passes first because the fault waits for its own kind. The failed write is not
// logged as a request, hence the count of 1, and writing the same report again succeeds because
// the fault is spent.
TEST_F(FaultTest, WriteErrorFailsTheFirstReportOfTheChosenRequest)
{
    hid_device *dev = open();
    pellsim::first_device().inject(Fault::WriteError, RequestKind::Version);
    EXPECT_EQ(transact(dev, mem_query()).message.at(1), 0x00);
    const Bytes report = frame(version_query())[0];
    EXPECT_EQ(hid_write(dev, report.data(), report.size()), -1);
    EXPECT_EQ(pellsim::first_device().requests().size(), 1u);
    EXPECT_EQ(hid_write(dev, report.data(), report.size()), 65);
}

TEST_F(FaultTest, DisconnectKeepsTheDeviceAwayUntilPlugged)
{
    hid_device *dev = open();
    // With no delay, a device that was merely rebooting would be back at once. That it is still
    // missing below shows that this fault waits for plug() instead.
    pellsim::first_device().set_reboot_delay_ms(0);
    pellsim::first_device().inject(Fault::Disconnect, RequestKind::Mem);
    EXPECT_EQ(transact(dev, mem_query()).result, -1);
    EXPECT_STREQ(hid_error(dev), L"device disconnected");
    uint8_t report[65] = {0x02, 0x01, 0x00};
    EXPECT_EQ(hid_write(dev, report, sizeof report), -1);
    EXPECT_FALSE(pellsim::first_device().attached());
    EXPECT_EQ(hid_enumerate(0, 0), nullptr);

    pellsim::first_device().plug(Mode::Application);
    // The old handle belongs to the vanished device; a new one works.
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), -1);
    hid_device *fresh = open();
    EXPECT_EQ(transact(fresh, mem_query()).message.at(1), 0x00);
}

// The second memory query is hit, counted from the injection. The version query between them does
// not advance the count, and the third memory query is answered normally again.
TEST_F(FaultTest, OccurrenceCountsRequestsOfTheChosenKind)
{
    hid_device *dev = open();
    pellsim::first_device().inject(Fault::NegativeStatus, RequestKind::Mem, 2);
    EXPECT_EQ(transact(dev, mem_query()).message.at(1), 0x00);
    EXPECT_EQ(transact(dev, version_query()).message.at(1), 0x00);
    EXPECT_EQ(transact(dev, mem_query()).message, kRefused);
    EXPECT_EQ(transact(dev, mem_query()).message.at(1), 0x00);
}

// Without a count the override stays in force for each later request of its kind. With a count of
// 2 it replaces the second reply only, and the ones before and after come from the firmware.
TEST_F(FaultTest, ReplyOverrideEveryOrOnce)
{
    hid_device *dev = open();
    const Bytes custom = {0x82, 0x07, 0x00};
    pellsim::first_device().set_reply(RequestKind::Version, custom);
    pellsim::first_device().set_reply(RequestKind::Mem, {0x81, 0x21}, 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(transact(dev, version_query()).message, custom);
    EXPECT_EQ(transact(dev, mem_query()).message.at(1), 0x00);
    EXPECT_EQ(transact(dev, mem_query()).message, (Bytes{0x81, 0x21}));
    EXPECT_EQ(transact(dev, mem_query()).message.at(1), 0x00);
}

TEST_F(FaultTest, SilentDeviceAnswersOnlyQueuedReports)
{
    hid_device *dev = open();
    pellsim::first_device().set_silent(true);
    EXPECT_EQ(transact(dev, mem_query()).result, 0);
    // The first report is given as three bytes but arrives as a full 65. Its header 0x80 announces
    // more, so receive() takes 63 bytes and reads on. The second delivers 7 bytes yet claims 63,
    // and as the helper goes by the header, the message grows to 126.
    pellsim::first_device().queue_input_report({0x02, 0x80, 0x01});
    pellsim::first_device().queue_input_report({0x02, 0x3F}, 7);
    const Received got = receive(dev);
    EXPECT_EQ(got.headers, (std::vector<uint8_t>{0x80, 0x3F}));
    EXPECT_EQ(got.counts, (std::vector<int>{65, 7}));
    EXPECT_EQ(got.message.at(0), 0x01);
    EXPECT_EQ(got.message.size(), 126u);
}

// ---- time ----

using TimingTest = SimTest;

// Waiting is real only while fast reads are off. The limits of 1000 ms lie far below the timeout
// of 5000 ms, so a slow machine does not fail the test but an actual wait does.
TEST_F(TimingTest, IdleReadWaitsItsTimeoutUnlessFast)
{
    pellsim::set_fast_reads(false);
    hid_device *dev = open();
    uint8_t report[65];
    auto start = Clock::now();
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 100), 0);
    EXPECT_GE(elapsed_ms(start), 100);

    // A pending reply comes at once.
    send(dev, mem_query());
    start = Clock::now();
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 5000), 65);
    EXPECT_LT(elapsed_ms(start), 1000);

    pellsim::set_fast_reads(true);
    start = Clock::now();
    EXPECT_EQ(hid_read_timeout(dev, report, sizeof report, 5000), 0);
    EXPECT_LT(elapsed_ms(start), 1000);
}

TEST_F(TimingTest, FullSpeedTakesAFramePerReportAndFlashTime)
{
    pellsim::first_device().plug(Mode::Bootloader);
    pellsim::first_device().set_usb_full_speed(true, 3000);
    hid_device *dev = open();
    // 3 pages: 7 reports out, 3 x 3 ms of flash, a frame before the one-report reply.
    const Bytes request = flash_write_request(0, Bytes(384, 0x11));
    const auto start = Clock::now();
    EXPECT_EQ(transact(dev, request).message, kOk);
    // This is a lower bound of 16 ms: six frames of 1 ms between the seven reports, 9 ms of flash
    // and one frame for the reply. There is no upper bound, since the scheduler may add any
    // amount.
    EXPECT_GE(elapsed_ms(start), 6 + 9 + 1);
}

} // namespace
