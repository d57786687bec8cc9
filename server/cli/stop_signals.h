#pragma once

// SIGINT and SIGTERM while a service starts. Held pending from the start of
// the command, in its thread and every thread it starts after, one sent
// before the service is ready ends it cleanly (exit 0, a line said) instead
// of killing it half-started; once ready, the service takes them itself.

// Holds them pending; call before any thread is started.
void holdStopSignals();

// Whether one is held pending (it stays so).
bool stopSignalHeld();

// Takes a held one: true when one was pending.
bool takeHeldStopSignal();

// Lets them through to this thread again, to the handler installed for them.
void releaseStopSignals();
