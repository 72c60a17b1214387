// The books of a scripted device's reads.
#include "sim/script.h"

#include <utility>

namespace pellsim
{
namespace detail
{

// Once loaded, a script stays active, even when empty or played out. Clearing `has_last_` is
// enough to forget the old report.
void Script::load(std::vector<ScriptStep> steps)
{
    active_ = true;
    steps_ = std::move(steps);
    next_ = 0;
    played_.clear();
    has_last_ = false;
}

ScriptStep Script::next()
{
    // `next_` stops at the end, so further calls keep giving Timeout.
    if (next_ < steps_.size())
        return steps_[next_++];
    ScriptStep timeout;
    timeout.kind = ScriptStep::Timeout;
    return timeout;
}

void Script::delivered(const Report &report, int delivered, size_t requests_before)
{
    ScriptStep step;
    // Logged as Raw whatever step produced it, with the whole report even if fewer bytes were
    // delivered.
    step.kind = ScriptStep::Raw;
    step.report.assign(report.begin(), report.end());
    step.delivered = delivered;
    played_.push_back(PlayedStep{step, requests_before});
    has_last_ = true;
    last_ = report;
    last_delivered_ = delivered;
}

// Leaves the last report alone, so a Repeat after a Timeout still finds it.
void Script::nothing(ScriptStep::Kind kind, Mode mode, size_t requests_before)
{
    ScriptStep step;
    step.kind = kind;
    step.mode = mode;
    played_.push_back(PlayedStep{step, requests_before});
}

bool Script::last(Report &report, int &delivered) const
{
    // Both outputs are written even when the result is false; callers must check it first.
    report = last_;
    delivered = last_delivered_;
    return has_last_;
}

} // namespace detail
} // namespace pellsim
