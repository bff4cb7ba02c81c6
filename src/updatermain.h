#pragma once

// The whole program: start-up, the event loop and shutdown. Returns the exit code: 0 for a normal
// end (also when another updater of this installation and user runs), 1 when the command line or
// the configuration is unusable, 2 after a fatal error.
int updaterMain(int argc, char* argv[]);
