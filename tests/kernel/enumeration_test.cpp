// What a program sees of an emulated Pell x2 through the real hidapi and libudev: the fields
// of the enumeration, the USB location above the node, the strings of an open handle, and the
// device leaving and coming back.
#include "bus_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using hidbus::EmulatedBus;
using hidbus::EmulatedDevice;
using hidbus::UsbLocation;
using pellsim::Mode;

namespace
{

constexpr auto kProbeTime = 20s;

hidbus::ChildRun run_probe(const EmulatedBus &bus, const char *command)
{
    return hidbus::run_child({PELL_HID_PROBE, command}, child_env(bus), kProbeTime);
}

// The probe's listing of `bus`; fails the test when the probe itself fails.
std::vector<ProbeEntry> listing(const EmulatedBus &bus)
{
    const hidbus::ChildRun run = run_probe(bus, "list");
    EXPECT_TRUE(run.error.empty()) << run.error;
    EXPECT_TRUE(run.status.exited && run.status.code == 0)
        << hidbus::describe(run.status) << "\n" << run.err;
    return probe_entries(run.out);
}

struct EnumerationCase {
    const char *name;
    Mode mode;
    UsbLocation where;
    ProbeEntry expected;
};

// Fields a real Pell x2 shows in every mode and place.
const ProbeEntry kCommon{
    {"vendor_id", "20a0"},         {"serial_number", "PX2-0001"},
    {"manufacturer_string", "Vanto"}, {"interface_number", "0"},
    {"usage_page", "ff00"},        {"usage", "0001"},
    {"bus_type", "1"},             {"path", "/dev/hidraw0"},
    {"open", "ok"},                {"handle_manufacturer", "Vanto"},
    {"handle_serial", "PX2-0001"}, {"raw_uniq", "PX2-0001"},
    {"report_descriptor", "0600ff0901a1018502150026ff00750895400902810209039102c0"},
    {"get_feature", "Broken pipe"},
};

const EnumerationCase kEnumerationCases[] = {
    {"ApplicationBehindOneHub",
     Mode::Application,
     {1, {4, 2}},
     {{"product_id", "0008"},
      {"product_string", "Pell x2"},
      {"handle_product", "Pell x2"},
      {"raw_info", "3:20a0:0008"},
      {"raw_name", "Vanto Pell x2"},
      {"raw_phys", "usb-0000:00:14.0-4.2/input0"},
      {"release_number", "0100"},
      {"usb_sysname", "1-4.2"},
      {"usb_busnum", "1"},
      {"usb_devpath", "4.2"}}},
    {"BootloaderBehindTwoHubsOnBus3",
     Mode::Bootloader,
     {3, {1, 4, 1}},
     {{"product_id", "0007"},
      {"product_string", "Pell x2 Bootloader"},
      {"handle_product", "Pell x2 Bootloader"},
      {"raw_info", "3:20a0:0007"},
      {"raw_name", "Vanto Pell x2 Bootloader"},
      {"raw_phys", "usb-0000:00:14.0-1.4.1/input0"},
      {"release_number", "0104"},
      {"usb_sysname", "3-1.4.1"},
      {"usb_busnum", "3"},
      {"usb_devpath", "1.4.1"}}},
};

void PrintTo(const EnumerationCase &c, std::ostream *out)
{
    *out << c.name;
}

class Enumeration : public ::testing::TestWithParam<EnumerationCase>
{
};

TEST_P(Enumeration, ShowsEveryFieldAsARealDeviceDoes)
{
    const EnumerationCase &c = GetParam();
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell("PX2-0001", c.mode), c.where);
    ASSERT_EQ(bus.error(), "");

    const std::vector<ProbeEntry> entries = listing(bus);
    ASSERT_EQ(entries.size(), 1u);
    ProbeEntry expected = kCommon;
    for (const auto &wanted : c.expected)
        expected[wanted.first] = wanted.second;
    for (const auto &wanted : expected)
        EXPECT_EQ(field(entries[0], wanted.first), wanted.second) << wanted.first;
    EXPECT_EQ(device.location(), field(c.expected, "usb_sysname"));
    // Enumerating and reading strings sends the device nothing.
    EXPECT_TRUE(device.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Places, Enumeration, ::testing::ValuesIn(kEnumerationCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BusChanges, ResetReEnumeratesUnderTheBootloaderIdAfterTheRebootDelay)
{
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell("PX2-0001", Mode::Application, 500));

    const hidbus::ChildRun run = run_probe(bus, "reset");
    ASSERT_TRUE(run.status.exited && run.status.code == 0)
        << hidbus::describe(run.status) << "\n" << run.out << run.err;
    ASSERT_TRUE(device.wait_for_presence(true, Mode::Bootloader, 5s));

    const auto log = device.presence_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[0].on_bus && log[0].mode == Mode::Application);
    EXPECT_FALSE(log[1].on_bus);
    EXPECT_TRUE(log[2].on_bus && log[2].mode == Mode::Bootloader);
    // The departure is logged when the bus notices it, a little after the reboot began.
    EXPECT_GE(ms_between(log[1].at, log[2].at), 400);
    EXPECT_LT(ms_between(log[1].at, log[2].at), 2500);
    ASSERT_FALSE(device.requests().empty());
    EXPECT_EQ(device.requests().back().request.kind, pellsim::RequestKind::Reset);

    const std::vector<ProbeEntry> entries = listing(bus);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(entries[0], "product_id"), "0007");
    EXPECT_EQ(field(entries[0], "usb_sysname"), "1-4.2");
    EXPECT_EQ(field(entries[0], "open"), "ok");
    EXPECT_EQ(bus.error(), "");
}

// The host's close reaches the model: the device answered the reset, and with nobody left to
// read the answer it reboots.
TEST(BusChanges, ResetWhoseAnswerIsNeverReadRebootsOnceTheHostCloses)
{
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell("PX2-0001", Mode::Application, 100));

    const hidbus::ChildRun run = run_probe(bus, "reset-unread");
    ASSERT_TRUE(run.status.exited && run.status.code == 0)
        << hidbus::describe(run.status) << "\n" << run.out << run.err;
    EXPECT_TRUE(device.wait_for_presence(true, Mode::Bootloader, 5s));
    EXPECT_EQ(bus.error(), "");
}

TEST(BusChanges, UnpluggedDeviceLeavesNothingBehindAndComesBackAtItsPlace)
{
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell());
    const std::string sysfs_device =
        bus.root_dir() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4.2";
    struct stat st;
    ASSERT_EQ(stat(sysfs_device.c_str(), &st), 0);

    device.unplug();
    EXPECT_EQ(device.node(), "");
    EXPECT_TRUE(listing(bus).empty());
    EXPECT_NE(stat(sysfs_device.c_str(), &st), 0);
    EXPECT_NE(stat((bus.root_dir() + "/dev/hidraw0").c_str(), &st), 0);

    device.plug(Mode::Application);
    const std::vector<ProbeEntry> entries = listing(bus);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(entries[0], "product_id"), "0008");
    EXPECT_EQ(field(entries[0], "usb_sysname"), "1-4.2");
    EXPECT_EQ(field(entries[0], "open"), "ok");
    EXPECT_EQ(bus.error(), "");
}

// Two devices behind one hub: each shows its own place and serial, and each node reaches its
// own model only.
TEST(TwoDevices, EachNodeReachesItsOwnModel)
{
    EmulatedBus bus;
    EmulatedDevice &first = bus.add(pell("PX2-0001"), {1, {4, 2}});
    EmulatedDevice &second = bus.add(pell("PX2-0002"), {1, {4, 3}});
    ASSERT_EQ(bus.error(), "");

    std::map<std::string, ProbeEntry> by_place;
    for (const ProbeEntry &entry : listing(bus))
        by_place[field(entry, "usb_sysname")] = entry;
    ASSERT_EQ(by_place.size(), 2u);
    EXPECT_EQ(field(by_place["1-4.2"], "serial_number"), "PX2-0001");
    EXPECT_EQ(field(by_place["1-4.2"], "path"), first.node());
    EXPECT_EQ(field(by_place["1-4.3"], "serial_number"), "PX2-0002");
    EXPECT_EQ(field(by_place["1-4.3"], "path"), second.node());
    EXPECT_NE(first.node(), second.node());

    // One version query to each node in turn: only that node's model hears it.
    EmulatedDevice *const devices[] = {&first, &second};
    for (size_t asked = 0; asked < 2; ++asked) {
        const std::string node = devices[asked]->node();
        const hidbus::ChildRun run =
            hidbus::run_child({PELL_HID_PROBE, "version", node}, child_env(bus), kProbeTime);
        EXPECT_TRUE(run.status.exited && run.status.code == 0)
            << node << ": " << hidbus::describe(run.status) << "\n" << run.err;
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(kinds(devices[i]->requests()),
                      i <= asked ? std::vector<pellsim::RequestKind>{pellsim::RequestKind::Version}
                                 : std::vector<pellsim::RequestKind>{})
                << "device " << i << " after the query to device " << asked;
    }
}

// As with the kernel's hidraw, every handle open on a node gets its own copy of each input
// report: a second handle reading does not take the answer away from the one that asked.
TEST(TwoHandles, EachReadsItsOwnCopyOfTheAnswer)
{
    EmulatedBus bus;
    EmulatedDevice &device = bus.add(pell());

    const hidbus::ChildRun run = hidbus::run_child({PELL_HID_PROBE, "version-twice", device.node()},
                                                   child_env(bus), kProbeTime);
    EXPECT_TRUE(run.status.exited && run.status.code == 0)
        << hidbus::describe(run.status) << "\n" << run.out << run.err;
    EXPECT_EQ(kinds(device.requests()),
              std::vector<pellsim::RequestKind>{pellsim::RequestKind::Version});
    EXPECT_EQ(bus.error(), "");
}

// umockdev's fstatfs() shares its buffers between threads: threads that ask at once (two
// listings of the bus through libudev) mix their descriptors up, and a listing misses a device
// that is there. The harness's library lets one call through at a time. Without it (preloaded
// after umockdev's), this probe draws umockdev's complaint in every run tried.
TEST(Harness, ThreadsAskingFstatfsAtOnceEachGetTheirOwnAnswer)
{
    EmulatedBus bus;
    const hidbus::ChildRun run = hidbus::run_child({PELL_STATFS_PROBE}, child_env(bus), kProbeTime);
    EXPECT_TRUE(run.status.exited && run.status.code == 0)
        << hidbus::describe(run.status) << "\n" << run.out << run.err;
    EXPECT_EQ(run.err.find("failed to map fd"), std::string::npos) << run.err;
}

} // namespace
