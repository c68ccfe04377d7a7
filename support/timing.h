#ifndef BRAMLO_SUPPORT_TIMING_H
#define BRAMLO_SUPPORT_TIMING_H

#include <stdint.h>
#include <time.h>

/* The millisecond clock and sleep that pace the streams.
 *
 * When the high-resolution timer device can be opened at start-up, the clock
 * reads the device's 32-bit millisecond counter straight from memory and the
 * sleep waits inside the device at time-critical priority.  Otherwise the
 * clock is the monotonic clock and the sleep is nanosleep().  The source is chosen
 * once, before main() runs, and kept until the process exits.  The clock's callers,
 * the client library's pacing and its no-progress bounds (login, a stalled
 * write, a metadata request), only subtract two readings.  Both functions may
 * be called from any thread. */

/* Milliseconds.  From the device: its counter zero-extended (it wraps after
 * 2^32 ms); otherwise seconds * 1000 + the sub-second part in whole ms. */
uint64_t timing_get_time(void);

/* The monotonic clock in nanoseconds.  Wall-clock corrections never step it,
 * so the difference of two readings is the time between them.  Besides the
 * fallback of timing_get_time, its readers are the socket module's waits, the
 * stream engine (the reconnect gate, the cue file's path check, the delayed
 * metadata update), the loopback stand-in, the tools and the tests, here or
 * through the two helpers below.  The floor tools (tools/passfloor.cc,
 * tools/floor.cc) also sleep until absolute times of the same clock with
 * clock_nanosleep, and bramlo-passfloor takes its start time from
 * clock_gettime in the form that call wants. */
inline uint64_t timing_monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

/* The same clock in whole milliseconds and in whole seconds (cut, not
 * rounded).  Signed, so that a deadline minus a reading may go below zero. */
inline int64_t timing_monotonic_ms(void) {
  return static_cast<int64_t>(timing_monotonic_ns() / 1000000);
}
inline int64_t timing_monotonic_s(void) {
  return static_cast<int64_t>(timing_monotonic_ns() / 1000000000);
}

/* Sleeps for ms milliseconds; only the low 32 bits are used. */
void timing_sleep(uint64_t ms);

/* The length of the fallback sleep for ms, in microseconds: the low 32 bits
 * of ms times 1000, computed in 64 bits so that no sleep is cut short. */
constexpr uint64_t timing_sleep_us(uint64_t ms) {
  return static_cast<uint64_t>(static_cast<uint32_t>(ms)) * 1000;
}

/* Opens and maps the device; run by a static constructor before main().  On
 * any failure the module stays on the fallback source. */
void timing_device_open(void);

/* Releases the counter and closes the device (a static destructor at exit);
 * afterwards the fallback source is used. */
void timing_device_close(void);

#endif
