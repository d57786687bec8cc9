#pragma once

// The text shown for "help" and when no command is given.
extern const char* const usageText;
// The line after a command-line error's cause: where the usage text is.
extern const char* const helpPointer;
