// Writes the device fuzz target's seeds into the folder given: the reads of a real successful
// upgrade, once as the firmware's own replies ('R' steps) and once spelled out report by report.
//   make_device_seeds tests/fuzz/device_corpus
#include "device_harness.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using pellsim::PlayedStep;
using pellsim::ScriptStep;

constexpr size_t ENOUGH_STEPS = 1000;

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// The last report of the reply to a reset request: reading it took the device off the bus.
bool ends_reset_reply(const device_fuzz::Record &run, const PlayedStep &read)
{
    return read.step.kind == ScriptStep::Raw && (read.step.report[1] & 0x80) == 0 &&
           read.requests_before > 0 &&
           run.requests[read.requests_before - 1].kind == pellsim::RequestKind::Reset;
}

// The reads as they were played. A spelled-out reset reply does not reboot the device by
// itself, so the read after it brings the device back in the mode it came back in.
std::vector<ScriptStep> spelled_out(const device_fuzz::Record &run)
{
    std::vector<ScriptStep> steps;
    for (const PlayedStep &read : run.played) {
        steps.push_back(read.step);
        if (ends_reset_reply(run, read) && read.requests_before < run.requests.size()) {
            ScriptStep back;
            back.kind = ScriptStep::Reenumerate;
            back.mode = run.requests[read.requests_before].mode;
            steps.push_back(back);
        }
    }
    return steps;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const ScriptStep reply;
    const device_fuzz::Outcome outcome =
        device_fuzz::run_upgrade(std::vector<ScriptStep>(ENOUGH_STEPS, reply));
    if (outcome.result != 0 || !outcome.violation.empty()) {
        std::fprintf(stderr, "the upgrade did not succeed: %d %s\n", outcome.result,
                     outcome.violation.c_str());
        return 1;
    }
    const device_fuzz::Record run = device_fuzz::last_record();
    const std::string folder = argv[1];
    const std::vector<ScriptStep> replies(run.played.size(), reply);
    const bool ok =
        write_file(folder + "/upgrade_replies", device_fuzz::encode_script(replies)) &&
        write_file(folder + "/upgrade_spelled_out", device_fuzz::encode_script(spelled_out(run)));
    std::printf("%zu reads\n", run.played.size());
    return ok ? 0 : 1;
}
