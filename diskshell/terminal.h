// diskshell at a terminal: line editing and a history kept from one run to
// the next (libedit), Tab completion, and Ctrl-C and Ctrl-D as a shell has
// them.
#ifndef VDISK_DISKSHELL_TERMINAL_H_
#define VDISK_DISKSHELL_TERMINAL_H_

#include <csignal>

#include "engine.h"

namespace diskshell {

// The flag that Ctrl-C sets while run_terminal runs: give it to the engine
// (Settings::stop), which then stops a running command before its next
// operation, so that no operation is cut in two.
const volatile std::sig_atomic_t* interrupt_flag();

// Runs the lines typed at the terminal, behind the prompt "diskshell> ",
// until Ctrl-D on an empty line or quit. Ctrl-C cancels the line being
// typed and gives a new prompt. The history is read at the start and saved
// after each line, in $XDG_STATE_HOME/diskshell/history (or
// ~/.local/state/diskshell/history), its folders made as needed; a history
// that cannot be read or saved is only left out. Tab completes command
// names, then names of the image's files and host file names where a
// command takes them. libedit is loaded first: when it cannot be, nothing
// runs and the result is false, after one line on standard error that says
// why; else true, whatever the commands did (a person has seen each
// failure).
bool run_terminal(Shell& shell);

}  // namespace diskshell

#endif  // VDISK_DISKSHELL_TERMINAL_H_
