#pragma once

// serve: the log takes registrations until its window closes. Exit status:
// 0 stopped by SIGTERM or SIGINT, 1 could not start or serve, 2 wrong
// command line.

#include <span>
#include <string>

int serveCommand(std::span<const std::string> args);
