// Writes the sample firmware image that ships with the demo: a whole number of 128-byte
// pages with the version marker that the simulated device reads after an upgrade.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const size_t PAGE_SIZE = 128;
const size_t MARKER_OFFSET = 0x200;

std::vector<unsigned char> make_image(const std::string &version, size_t pages)
{
    std::vector<unsigned char> image(pages * PAGE_SIZE);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>((i * 31u + 7u) & 0xFFu);
    const std::string marker = "PELLX2-VERSION=" + version;
    std::memcpy(&image[MARKER_OFFSET], marker.c_str(), marker.size() + 1); // with its 0 byte
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT VERSION PAGES\n", argv[0]);
        return 2;
    }
    const std::string version = argv[2];
    const long pages = std::strtol(argv[3], nullptr, 10);
    if (pages < 8 || version.size() > 64) {
        std::fprintf(stderr, "%s: need at least 8 pages and a short version\n", argv[0]);
        return 2;
    }
    const std::vector<unsigned char> image = make_image(version, static_cast<size_t>(pages));

    std::FILE *out = std::fopen(argv[1], "wb");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
