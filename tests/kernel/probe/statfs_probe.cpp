// Threads that each open a folder and ask fstatfs() about it, again and again at once, as two
// threads listing the bus through libudev do. Exits 1 when a call failed; umockdev's own
// complaint, when it mixes the threads' descriptors up, goes to standard error.
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

int main()
{
    constexpr int threads = 4;
    constexpr int rounds = 100000;
    std::atomic<int> failed{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&failed] {
            for (int i = 0; i < rounds; ++i) {
                const int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                struct statfs info;
                if (fd < 0 || fstatfs(fd, &info) != 0)
                    ++failed;
                if (fd >= 0)
                    close(fd);
            }
        });
    for (std::thread &thread : running)
        thread.join();
    printf("%d of %d failed\n", failed.load(), threads * rounds);
    return failed.load() == 0 ? 0 : 1;
}
