#pragma once

// Start and end of the Protocol Buffers runtime for the whole program.

// Checks that the runtime library fits the headers the program was built with; a mismatch ends
// the process inside the library with a message naming this file.
void initProtobuf();

// Releases the library's global objects.
void shutdownProtobuf();
