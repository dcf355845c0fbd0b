// The process entry: flags, the one-shot commands, the log, the
// single-instance lock and its hand-off and recovery, the App with its seven
// modules, the headless and windowed runs, the guarded shutdown of a windowed
// run and every exit status of the process.
//
// Thread-safety: Main runs once, on the main thread.
#pragma once

namespace viza::entry {

// The program; returns the exit status (0, 1, or 2 for a malformed command
// line). A windowed run ends the process from its shutdown instead.
int Main(int argc, char** argv);

}  // namespace viza::entry
