#include "cli/readiness.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "cli/output.h"

void notifyReady(const std::string& status) {
  const int told = sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
  if (told < 0)
    complain("nie można powiadomić systemd o gotowości: " + std::string(std::strerror(-told)));
}
