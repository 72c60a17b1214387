// The platform's listing of hidraw nodes, in this process against a umockdev testbed (the test
// runs with umockdev's preload library): what it reads of a device, and a device that leaves
// between the directory read and the attribute reads, which must be left out, not crash.
#include "device/node_listing_udev.h"
#include "harness/usb_tree.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

struct Placed {
    hidbus::UsbLocation where;
    std::string serial;
};

class ListingBed : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const char *preload = getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && strstr(preload, "umockdev-preload")) << "run under umockdev";
        bed_ = umockdev_testbed_new();
    }
    void TearDown() override
    {
        if (bed_)
            g_object_unref(bed_);
    }

    // Adds an application-mode Pell x2; its sysfs paths go to stays_.
    void add(const Placed &placed)
    {
        hidbus::StayNames names;
        names.where = placed.where;
        names.identity = {0x20A0, 0x0008, 0x0100, "Vanto", "Pell x2", placed.serial};
        names.devnum = next_devnum_;
        names.hid_serial = unsigned(stays_.size() + 1);
        names.node_number = int(stays_.size());
        names.node_major = 240;
        names.node_minor = unsigned(stays_.size());
        const std::string hubs = hidbus::describe_hubs(placed.where, hubs_, next_devnum_);
        ++next_devnum_;
        stays_.push_back(hidbus::describe_stay(names));
        GError *error = nullptr;
        const bool added = umockdev_testbed_add_from_string(
            bed_, (hubs + stays_.back().description).c_str(), &error);
        ASSERT_TRUE(added) << (error ? error->message : "");
    }

    // The sysfs path of the first device's part `leaf` (0 hidraw, 1 hid, 2 interface, 3 usb),
    // with `file` below it when given.
    std::string sysfs(size_t leaf, const std::string &file = "") const
    {
        gchar *root = umockdev_testbed_get_root_dir(bed_); // a copy the caller frees
        std::string path = std::string(root) + "/sys" + stays_.front().leaf_first.at(leaf);
        g_free(root);
        return file.empty() ? path : path + "/" + file;
    }

    UMockdevTestbed *bed_ = nullptr;
    std::vector<hidbus::SysfsStay> stays_;
    std::set<std::string> hubs_;
    int next_devnum_ = 1;
};

// The nodes by their USB location.
std::map<std::string, dev_node> by_location(const std::vector<dev_node> &nodes)
{
    std::map<std::string, dev_node> placed;
    for (const dev_node &node : nodes)
        placed[node.who.location] = node;
    return placed;
}

std::vector<std::string> serials(const std::vector<dev_node> &nodes)
{
    std::vector<std::string> out;
    for (const dev_node &node : nodes)
        out.push_back(node.who.serial);
    return out;
}

TEST_F(ListingBed, ReadsWhatTheHostNeedsOfEachNode)
{
    const std::string long_serial = [] {
        std::string text;
        for (int i = 0; i < 126; ++i)
            text += "\xC3\xA9"; // é: 126 UTF-16 units, 252 bytes of UTF-8
        return text;
    }();
    add({{1, {4, 2}}, "PX2-0001"});
    add({{3, {1, 4, 1}}, long_serial});

    std::vector<dev_node> nodes;
    ASSERT_EQ(dev_list_nodes(0x20A0, &nodes), 2);
    std::map<std::string, dev_node> by_place = by_location(nodes);
    ASSERT_EQ(by_place.count("1-4.2"), 1u);
    const dev_node &first = by_place["1-4.2"];
    EXPECT_STREQ(first.path, "/dev/hidraw0");
    EXPECT_EQ(first.vendor_id, 0x20A0);
    EXPECT_EQ(first.product_id, 0x0008);
    EXPECT_EQ(first.release, 0x0100);
    EXPECT_EQ(first.interface_number, 0);
    EXPECT_EQ(first.usage_page, 0xFF00);
    EXPECT_EQ(first.usage, 1);
    EXPECT_STREQ(first.who.serial, "PX2-0001");
    EXPECT_STREQ(first.manufacturer, "Vanto");
    EXPECT_STREQ(first.product, "Pell x2");
    // The kernel's HID_UNIQ keeps 64 bytes; the USB device's serial is the whole descriptor.
    EXPECT_EQ(std::string(by_place["3-1.4.1"].who.serial), long_serial);

    EXPECT_EQ(dev_list_nodes(0x046D, &nodes), 0) << "another vendor's nodes only";
}

// A search for the device at one location reads nothing of the others beyond where they are:
// the first device's strings stay empty, and pieces of it that are gone do not matter.
TEST_F(ListingBed, ASearchAtOneLocationReadsNoOtherDevicesStrings)
{
    add({{1, {4, 2}}, "PX2-0001"});
    add({{3, {1, 4, 1}}, "PX2-0002"});
    std::filesystem::remove(sysfs(1, "report_descriptor"));
    std::filesystem::remove(sysfs(3, "bcdDevice"));

    std::vector<dev_node> nodes;
    ASSERT_EQ(dev_list_nodes(0x20A0, &nodes, "3-1.4.1"), 2);
    std::map<std::string, dev_node> by_place = by_location(nodes);
    ASSERT_EQ(by_place.count("1-4.2"), 1u);
    const dev_node &elsewhere = by_place["1-4.2"];
    EXPECT_STREQ(elsewhere.path, "/dev/hidraw0");
    EXPECT_EQ(elsewhere.product_id, 0x0008);
    EXPECT_STREQ(elsewhere.who.serial, "");
    EXPECT_STREQ(elsewhere.manufacturer, "");
    EXPECT_STREQ(by_place["3-1.4.1"].who.serial, "PX2-0002");
    EXPECT_STREQ(by_place["3-1.4.1"].manufacturer, "Vanto");

    // Listed whole, the first device has lost pieces: it is taken as gone.
    ASSERT_EQ(dev_list_nodes(0x20A0, &nodes), 1);
    EXPECT_STREQ(nodes[0].who.serial, "PX2-0002");
}

struct Departure {
    const char *name;
    size_t leaf;      // 0 hidraw, 1 hid, 2 interface, 3 usb_device
    const char *file; // "" removes the whole directory
};

const Departure kDepartures[] = {
    {"NodeUevent", 0, "uevent"},
    {"HidUevent", 1, "uevent"},
    {"ReportDescriptor", 1, "report_descriptor"},
    {"InterfaceNumber", 2, "bInterfaceNumber"},
    {"Release", 3, "bcdDevice"},
    {"NodeDirectory", 0, ""},
    {"HidDirectory", 1, ""},
    {"WholeUsbDevice", 3, ""},
};

class DeviceLeavesMidListing : public ListingBed, public ::testing::WithParamInterface<Departure>
{
};

TEST_P(DeviceLeavesMidListing, IsLeftOutAndTheOthersAreListed)
{
    add({{1, {4, 2}}, "PX2-0001"});
    add({{1, {4, 3}}, "PX2-0002"});
    const Departure &gone = GetParam();
    const std::string path = sysfs(gone.leaf, gone.file);

    std::vector<dev_node> nodes;
    const int count = dev_list_nodes_with(0x20A0, &nodes, [&] {
        std::error_code error;
        ASSERT_GT(std::filesystem::remove_all(path, error), 0u) << path << ": " << error.message();
    });

    EXPECT_EQ(count, 1);
    EXPECT_EQ(serials(nodes), std::vector<std::string>{"PX2-0002"});
}

INSTANTIATE_TEST_SUITE_P(Removed, DeviceLeavesMidListing, ::testing::ValuesIn(kDepartures),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
