// Shared helpers of the command-line tests: the program run in-process over a simulated bus of
// Pell x2 devices, and its JSON document read back.
#pragma once

#include "cli.h"
#include "common/capture.h"
#include "sim/pellsim.h"
#include "upgrade/upgrade_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace cli_test
{

// One device to put on the simulated bus.
struct SimDevice {
    std::string location;
    std::string serial;
    pellsim::Mode mode = pellsim::Mode::Application;
    bool denied = false;       // listed, but this user may not open it
    bool fails_verify = false; // its bootloader refuses the image
};

// What one run of the program gave.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err; // the program's messages and the log
};

// Runs pell-x2-upgrade with `args` in this process.
inline ProgramRun run_cli(const std::vector<std::string> &args, bool terminal = false)
{
    std::vector<std::string> words = {"pell-x2-upgrade"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::FILE *out = std::tmpfile();
    StderrCapture err;
    ProgramRun run;
    run.status = cli_main(int(words.size()), argv.data(), cli_io{out, stderr, terminal});
    run.out = read_whole_stream(out);
    std::fclose(out);
    run.err = err.text();
    return run;
}

// Puts exactly `devices` on the bus, the first one as the simulator's first device (unplugged
// when there are none); the devices in the same order.
inline std::vector<pellsim::Device *> set_up_bus(const std::vector<SimDevice> &devices)
{
    std::vector<pellsim::Device *> placed;
    for (const SimDevice &wanted : devices) {
        pellsim::Device &device = placed.empty()
                                      ? pellsim::first_device()
                                      : pellsim::add_device(wanted.location, wanted.serial,
                                                            wanted.mode);
        if (placed.empty()) {
            device.set_location(wanted.location);
            device.set_serial(wanted.serial);
            device.plug(wanted.mode);
        }
        device.set_access_denied(wanted.denied);
        if (wanted.fails_verify)
            device.inject(pellsim::Fault::NegativeStatus, pellsim::RequestKind::Verify);
        placed.push_back(&device);
    }
    if (devices.empty())
        pellsim::first_device().unplug();
    return placed;
}

// The document the program wrote with --json; an empty object (and a failure) if it is not
// one JSON object and nothing else.
inline QJsonObject json_document(const ProgramRun &run)
{
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << error.errorString().toStdString() << " in:\n" << run.out;
    EXPECT_TRUE(document.isObject()) << run.out;
    return document.object();
}

// The entry of the device at `location` in the document's "devices"; empty when missing.
inline QJsonObject device_entry(const QJsonObject &document, const std::string &location)
{
    for (const QJsonValue &value : document["devices"].toArray())
        if (value.toObject()["location"].toString().toStdString() == location)
            return value.toObject();
    return QJsonObject();
}

inline std::string text_of(const QJsonObject &object, const char *key)
{
    return object[key].toString().toStdString();
}

// A fresh bus with fast reads; nothing may stay open after a test.
class CliTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pellsim::reset();
        pellsim::set_fast_reads(true);
    }
    void TearDown() override { EXPECT_EQ(pellsim::open_handles(), 0); }
};

} // namespace cli_test
