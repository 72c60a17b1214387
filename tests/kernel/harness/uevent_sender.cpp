#include "harness/uevent_sender.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <glob.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hidbus
{

namespace
{

// The header libudev's monitors expect in front of the properties of a message from udevd.
struct monitor_header {
    char prefix[8];
    unsigned magic; // network order
    unsigned header_size;
    unsigned properties_off;
    unsigned properties_len;
    unsigned filter_subsystem_hash; // network order; monitors filter on it in the kernel
    unsigned filter_devtype_hash;
    unsigned filter_tag_bloom_hi;
    unsigned filter_tag_bloom_lo;
};

constexpr unsigned kMonitorMagic = 0xfeedcafe;

// MurmurHash2 with seed 0: the hash libudev filters subsystems by.
uint32_t murmur2(const std::string &text)
{
    const uint32_t m = 0x5bd1e995;
    size_t len = text.size();
    uint32_t h = uint32_t(len);
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    for (; len >= 4; data += 4, len -= 4) {
        uint32_t k;
        std::memcpy(&k, data, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
    }
    switch (len) {
    case 3:
        h ^= uint32_t(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= uint32_t(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    return h ^ (h >> 15);
}

std::string properties(const std::string &action, const std::string &devpath,
                       const std::string &devname)
{
    static std::atomic<unsigned long> seqnum{1};
    std::string block;
    for (const std::string &entry :
         {"ACTION=" + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=hidraw"), "DEVNAME=" + devname,
          "SEQNUM=" + std::to_string(seqnum++)})
        block += entry + '\0';
    return block;
}

// Sends one datagram to the monitor socket at `path`; false when it could not.
bool send_to(int fd, const std::string &path, const monitor_header &header,
             const std::string &block)
{
    sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    if (path.size() >= sizeof to.sun_path)
        return false;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    iovec parts[2] = {{const_cast<monitor_header *>(&header), sizeof header},
                      {const_cast<char *>(block.data()), block.size()}};
    msghdr message = {};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return sendmsg(fd, &message, MSG_DONTWAIT) >= 0;
}

} // namespace

std::string send_hidraw_uevent(const std::string &root, const std::string &action,
                               const std::string &devpath, const std::string &devname)
{
    const std::string block = properties(action, devpath, devname);
    monitor_header header = {};
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(kMonitorMagic);
    header.header_size = sizeof header;
    header.properties_off = sizeof header;
    header.properties_len = unsigned(block.size());
    header.filter_subsystem_hash = htonl(murmur2("hidraw"));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "uevent socket: " + std::string(std::strerror(errno));
    // Each monitor a child opens is a socket named after its descriptor in the testbed.
    glob_t found = {};
    std::string problem;
    if (glob((root + "/event[0-9]*").c_str(), 0, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i)
            send_to(fd, found.gl_pathv[i], header, block); // a monitor that went is no fault
    globfree(&found);
    close(fd);
    return problem;
}

} // namespace hidbus
