// The console trace: what a terminal user should see of the tool's work (device reports,
// progress, outcomes). Each thread writes it to its own stream, standard output unless an
// upgrade running on that thread gave it another, so that parallel upgrades never share a line.
#pragma once

#include <cstdio>

// The calling thread's console stream.
FILE *console(void);

// Points the calling thread's console at `stream` for the life of the object (null: stdout).
class console_scope
{
  public:
    explicit console_scope(FILE *stream);
    ~console_scope();
    console_scope(const console_scope &) = delete;
    console_scope &operator=(const console_scope &) = delete;

  private:
    FILE *saved_;
};

// Whether progress frames (a bar redrawn with '\r') go to the console; on at start. A program
// whose standard output may be a log or a journal turns them off when it is no terminal.
void console_set_frames(bool on);
// True unless console_set_frames turned the frames off.
bool console_frames(void);
