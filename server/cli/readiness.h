#pragma once

// Readiness for systemd's Type=notify: the services say READY=1 once their
// port accepts connections, so that units ordered after them (nginx) start
// against a service that answers.

#include <string>

// READY=1 with `status` as the unit's status line, on $NOTIFY_SOCKET; nothing
// when the process was not started by systemd. A failure is said, not fatal:
// systemd then ends the start at its timeout and says why.
void notifyReady(const std::string& status);
