// The two listing commands of the console, whose replies can run long. Each
// runs as the start routine of a thread of its own: the caller fills an
// argument block, starts the thread with the block's address and waits for
// its end before it reads the results or releases anything of the block.
#pragma once

#include "MIRQ5_Console.h"

#include <string>
#include <vector>

namespace zav {

// Argument block of DateMeasuresProc. The caller owns it and everything it
// points to.
struct Date_Measures_Args {
    MIRQ5_Console* console;           // the transport in use
    std::string date;                 // the day to list, "DD/MM/YYYY"
    std::vector<std::string>* lines;  // receives the dated lines (appended)
    bool* has_lines;                  // set by the worker: the vector holds lines
};

// Argument block of LogProc. The caller owns it and everything it points to.
struct Log_Args {
    MIRQ5_Console* console;           // the transport in use
    std::vector<std::string>* lines;  // receives the dated log lines (appended)
    bool* has_lines;                  // set by the worker: the vector holds lines
    bool* system_log;                 // true: the system log; false: the general log
};

// Lists the measures of one day: sends "GET_DATE_MEASURES DD/MM/YYYY\r\n" and
// appends, from each reply line that holds a date, the part from the date to
// the end, until the prompt line or 10 s without a byte. `args` is a
// Date_Measures_Args*. Exit code 0 after a listing (with or without lines),
// static_cast<unsigned>(-1) when the command could not be sent.
unsigned DateMeasuresProc(void* args);

// Lists the general or the system log: sends "SHOW_LOG_GEN\r\n" or
// "SHOW_LOG_SYS\r\n" and appends the dated part of each dated reply line until
// 1 s without a byte. `args` is a Log_Args*. Exit codes as DateMeasuresProc.
unsigned LogProc(void* args);

}  // namespace zav
