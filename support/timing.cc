// The millisecond clock and sleep, from the timer device when it exists.
#include "support/timing.h"

#include <time.h>

#include "platform/os2.h"

namespace {

constexpr char kDeviceName[] = "TIMER0$  ";
constexpr ULONG kCategory = 0x80;
constexpr ULONG kFunctionSetup = 2;
constexpr ULONG kFunctionMapCounter = 3;
constexpr ULONG kFunctionRelease = 4;
constexpr ULONG kFunctionWait = 5;
constexpr ULONG kOpenIfExists = 0x0001;
constexpr ULONG kOpenMode = 0x2042;  // fail on error, deny none, read-write

// Written only before main() and at exit; read from any thread.
HFILE device_handle = 0;
ULONG counter_address = 0;  // 16:16 form; non-zero: the device is in use
volatile uint32_t* counter = nullptr;

static_assert(timing_sleep_us(4294968) == 4294968000ULL);

// The device is opened before main() and closed at exit.
struct device_lifetime {
  device_lifetime() { timing_device_open(); }
  ~device_lifetime() { timing_device_close(); }
} device;

}  // namespace

uint64_t timing_get_time(void) {
  if (counter_address != 0) return *counter;
  // Pacing only subtracts two readings, so a clock that the wall-clock
  // corrections do not step is what it needs.
  return static_cast<uint64_t>(timing_monotonic_ms());
}

void timing_sleep(uint64_t ms) {
  const uint32_t ms32 = static_cast<uint32_t>(ms);
  if (counter_address == 0) {
    // usleep() takes a 32-bit count of microseconds, which 4295 s overflow.
    const uint64_t us = timing_sleep_us(ms);
    struct timespec span = {static_cast<time_t>(us / 1000000),
                            static_cast<long>(us % 1000000) * 1000};
    nanosleep(&span, nullptr);
    return;
  }
  // Wait at time-critical priority so that the thread wakes on time; the
  // thread's own priority is back once the wait is over.
  PTIB tib = nullptr;
  PPIB pib = nullptr;
  bool raised = false;
  ULONG saved_class = 0;
  ULONG saved_level = 0;
  if (DosGetInfoBlocks(&tib, &pib) == NO_ERROR && tib != nullptr && tib->tib_ptib2 != nullptr) {
    saved_class = (tib->tib_ptib2->tib2_ulpri >> 8) & 0xFF;
    saved_level = tib->tib_ptib2->tib2_ulpri & 0xFF;
    if (saved_class != PRTYC_TIMECRITICAL) {
      DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 0, 0);
      raised = true;
    }
  }
  ULONG parameter = ms32 >> 2;
  ULONG parameter_length = sizeof parameter;
  DosDevIOCtl(device_handle, kCategory, kFunctionWait, &parameter, sizeof parameter,
              &parameter_length, nullptr, 0, nullptr);
  if (raised) DosSetPriority(PRTYS_THREAD, saved_class, static_cast<LONG>(saved_level), 0);
}

void timing_device_open(void) {
  HFILE handle = 0;
  ULONG action = 0;
  if (DosOpen(kDeviceName, &handle, &action, 0, 0, kOpenIfExists, kOpenMode, nullptr) != NO_ERROR)
    return;
  device_handle = handle;
  ULONG setup = 1;
  ULONG setup_length = sizeof setup;
  if (DosDevIOCtl(device_handle, kCategory, kFunctionSetup, &setup, sizeof setup, &setup_length,
                  nullptr, 0, nullptr) != NO_ERROR) {
    timing_device_close();
    return;
  }
  // The address is kept only once the device has answered, so that a
  // failed mapping is never released.
  ULONG address = 0;
  ULONG address_length = sizeof address;
  if (DosDevIOCtl(device_handle, kCategory, kFunctionMapCounter, nullptr, 0, nullptr, &address,
                  sizeof address, &address_length) != NO_ERROR ||
      address == 0) {
    timing_device_close();
    return;
  }
  counter_address = address;
  counter = static_cast<volatile uint32_t*>(os2_16to32(counter_address));
  if (counter == nullptr) timing_device_close();
}

void timing_device_close(void) {
  if (counter_address != 0)
    DosDevIOCtl(device_handle, kCategory, kFunctionRelease, nullptr, 0, nullptr, nullptr, 0,
                nullptr);
  counter = nullptr;
  counter_address = 0;
  if (device_handle != 0) {
    DosClose(device_handle);
    device_handle = 0;
  }
}
