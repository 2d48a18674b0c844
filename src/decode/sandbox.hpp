// The decoder's own confinement, for a decoder already taken over by its input: file rules before
// anything is loaded, a system-call allow list once the loader its input needs is loaded. The
// namespaces it is started in (when the machine can make them) come from the program that starts it.
#pragma once

namespace ostrel::decode {

// Reading below the loaders' folders only, and no file written, no TCP, no signal or abstract
// socket outside the decoder (Landlock, as far as the kernel has it; true where it has none).
// Called first, so that every thread the loaders start is under the same rules.
bool restrict_files();

// Every system call outside the allow list fails with EPERM, for every thread: reading, writing
// to standard output and error, opening for reading, memory, threads, futexes, clocks, signals to
// itself and exit.
bool restrict_calls();

}  // namespace ostrel::decode
