// Collects what the logger writes, and matches logged lines against their format.
#pragma once

#include "common/capture.h"
#include "common/regex_text.h"
#include "support/log.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>

// Points every log stream at a temporary file and restores streams and threshold afterwards.
class LogSink : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        saved_level_ = log_level;
        for (int i = 0; i < 6; ++i)
            saved_streams_[i] = logfds[i];
        sink_ = std::tmpfile();
        ASSERT_NE(sink_, nullptr);
        for (FILE *&stream : logfds)
            stream = sink_;
    }
    void TearDown() override
    {
        for (int i = 0; i < 6; ++i)
            logfds[i] = saved_streams_[i];
        log_level = saved_level_;
        std::fclose(sink_);
    }

    // Everything logged so far.
    std::string logged() { return read_whole_stream(sink_); }

  private:
    int32_t saved_level_ = 0;
    FILE *saved_streams_[6] = {};
    FILE *sink_ = nullptr;
};

// True when `text` is exactly one "[E] <function>(<line>): <rest>" message.
inline bool is_error_message(const std::string &text, const std::string &function,
                             const std::string &rest)
{
    std::regex pattern(R"(\[E\] )" + regex_escape(function) + R"(\([0-9]+\): )" +
                       regex_escape(rest));
    return std::regex_match(text, pattern);
}
