#pragma once

// The text shown for "help" and with every command-line error.
extern const char* const usageText;
