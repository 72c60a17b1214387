// The input side of a scripted device: the steps its reads still have to play and a log of
// what each read got. The device model carries the steps out; this only keeps the books.
#pragma once

#include "sim/sim_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellsim
{
namespace detail
{

class Script
{
  public:
    using Report = std::array<uint8_t, 65>;

    // Replaces the steps still to play and clears the log; an empty script is still a script.
    void load(std::vector<ScriptStep> steps);
    bool active() const { return active_; }
    // The step the next read plays; a Timeout once every step was played.
    ScriptStep next();
    // Notes that a read delivered `report` (`delivered` bytes of it).
    void delivered(const Report &report, int delivered, size_t requests_before);
    // Notes that a read delivered no report: `kind` is Timeout, ReadError, Disconnect or
    // Reenumerate.
    void nothing(ScriptStep::Kind kind, Mode mode, size_t requests_before);
    // The report delivered last, for a Repeat; false before any.
    bool last(Report &report, int &delivered) const;
    const std::vector<PlayedStep> &played() const { return played_; }

  private:
    bool active_ = false;
    std::vector<ScriptStep> steps_;
    size_t next_ = 0;
    std::vector<PlayedStep> played_;
    bool has_last_ = false;
    Report last_{};
    int last_delivered_ = 0;
};

} // namespace detail
} // namespace pellsim
