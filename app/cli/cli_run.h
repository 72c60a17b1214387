// Upgrades of the chosen devices, each on its own thread, and what came of each.
#pragma once

#include "cli_image.h"
#include "cli_interrupt.h"
#include "device/device.h"
#include "upgrade/device_upgrade.h"
#include "upgrade/upgrade.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Told of every upgrade's progress, on that upgrade's thread: `index` is the device's place in
// the list given to run_upgrades.
class upgrade_observer
{
  public:
    virtual ~upgrade_observer() = default;
    // The upgrade of device `index` entered `stage`.
    virtual void on_stage(size_t index, upgrade_stage stage) = 0;
    // Its image is written up to `percent` (0..100).
    virtual void on_progress(size_t index, int percent) = 0;
    // It ended, one way or the other, as `result` says.
    virtual void on_finished(size_t index, const device_result &result) = 0;
};

// Upgrades every device in `devices` with the bytes of `image`, all at once, and returns when
// all are done; one result per device, in the same order. The device trace of each goes to
// `trace`. With a `gate`, an upgrade passes it before its first reset (or is stopped there) and
// heeds the second signal's abort.
// With `expect_version`, a device that runs it already is left alone (OUTCOME_CURRENT), and an
// upgrade that leaves another version failed.
std::vector<device_result> run_upgrades(const std::vector<dev_listing> &devices,
                                        const image_info &image, FILE *trace,
                                        upgrade_observer *observer, upgrade_gate *gate = nullptr,
                                        const std::string &expect_version = std::string());
// run_upgrades into `results`, sized and given each device's listing before any upgrade starts,
// so that another thread may read a result once the gate says that its upgrade has left.
void run_upgrades_into(const std::vector<dev_listing> &devices, const image_info &image,
                       FILE *trace, upgrade_observer *observer, upgrade_gate *gate,
                       std::vector<device_result> *results,
                       const std::string &expect_version = std::string());
// One listed device upgraded with the bytes of `image`, as the command line and the station run
// it: its trace to `trace`, stopped before the next write once *abort is raised (null: never),
// a device at `expect_version` (when given) left alone; a second signal's abort in their words.
device_result cli_upgrade_device(const dev_listing &listing, const image_info &image, FILE *trace,
                                 device_upgrade_observer *observer,
                                 const std::atomic<bool> *abort, const std::string &expect_version);
// The exit status of one device's outcome (0, 1, 4 or 5).
int outcome_status(device_outcome outcome);
