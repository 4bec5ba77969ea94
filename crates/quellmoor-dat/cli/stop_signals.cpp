// Ctrl-C and termination, noted so that a run stops between files and then
// ends as the signal would have ended it.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "platform.hpp"

namespace quellmoor_dat::cli {

#ifdef _WIN32

namespace {

std::atomic<int> received_signal{0};

BOOL WINAPI note_console_event(DWORD event) {
  received_signal.store(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() { ::SetConsoleCtrlHandler(note_console_event, TRUE); }

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(note_console_event, FALSE); }

int StopSignals::received() { return received_signal.load(); }

void StopSignals::end_as_signalled() const {
  // The status a console process ended by Ctrl-C reports.
  if (received() != 0) ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

#else

namespace {

std::atomic<int> received_signal{0};
struct sigaction previous_int{}, previous_term{};

extern "C" void note_signal(int signal) { received_signal.store(signal); }

}  // namespace

StopSignals::StopSignals() {
  struct sigaction action{};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // calls in progress finish; the run checks between files
  ::sigaction(SIGINT, &action, &previous_int);
  ::sigaction(SIGTERM, &action, &previous_term);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_int, nullptr);
  ::sigaction(SIGTERM, &previous_term, nullptr);
}

int StopSignals::received() { return received_signal.load(); }

void StopSignals::end_as_signalled() const {
  const int signal = received();
  if (signal == 0) return;
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);  // the signal was blocked
}

#endif

}  // namespace quellmoor_dat::cli
