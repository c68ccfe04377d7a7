// The clock and sleep, with and without the emulated timer device.
#include "support/timing.h"

#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "platform/os2.h"

namespace {

// An emulated timer device: records every call and fails on cue.
struct timer_device {
  // One entry per request of category 0x80, taken before the outcome is decided, so a function
  // that fails is listed too. The has_ flags tell a missing packet from one that holds 0.
  struct call {
    ULONG function;
    bool has_parameters;
    ULONG parameter;  // the packet's value when there is one
    ULONG parameters_max, parameters_length;
    bool has_data;
    ULONG data_max, data_length;
    ULONG priority;  // the calling thread's class and level during the call
  };
  APIRET open_result = NO_ERROR;
  // 0 lets functions 2 to 5, the ones these tests expect, succeed.
  ULONG failing_function = 0;  // this function answers with an error
  // Function 3 then still reports success but hands over address 0, a different case from
  // failing_function = 3.
  bool zero_address = false;
  // Volatile because the code under test reads it through the mapped address, out of sight of the
  // writes the tests make here.
  volatile uint32_t counter = 0;
  ULONG address = 0;
  int opens = 0, closes = 0;
  std::vector<call> calls;

  static APIRET on_open(void* self) {
    auto* d = static_cast<timer_device*>(self);
    d->opens++;
    return d->open_result;
  }
  static APIRET on_close(void* self) {
    static_cast<timer_device*>(self)->closes++;
    return NO_ERROR;
  }
  static APIRET on_ioctl(void* self, ULONG category, ULONG function, PVOID parameters,
                         ULONG parameters_max, PULONG parameters_length, PVOID data, ULONG data_max,
                         PULONG data_length) {
    auto* d = static_cast<timer_device*>(self);
    // Returns before the recording below, so a request with another category shows up as a missing
    // entry in calls.
    if (category != 0x80) return ERROR_INVALID_FUNCTION;
    PTIB tib = nullptr;
    // Stays 0 when the information block cannot be read; the test that makes the block fail relies
    // on that value.
    ULONG priority = 0;
    if (DosGetInfoBlocks(&tib, nullptr) == NO_ERROR) priority = tib->tib_ptib2->tib2_ulpri;
    d->calls.push_back({function, parameters != nullptr,
                        parameters != nullptr ? *static_cast<ULONG*>(parameters) : 0,
                        parameters_max, parameters_length != nullptr ? *parameters_length : 0,
                        data != nullptr, data_max, data_length != nullptr ? *data_length : 0,
                        priority});
    if (function == d->failing_function) return ERROR_INVALID_FUNCTION;
    if (function == 3) *static_cast<ULONG*>(data) = d->zero_address ? 0 : d->address;
    return NO_ERROR;
  }
  // Holds this as the callbacks' self, so the device has to stay at one address while it is
  // installed; the fixture keeps it as a member.
  os2_device_ops ops = {on_open, on_ioctl, on_close, this};

  std::vector<ULONG> functions() const {
    std::vector<ULONG> f;
    for (const auto& c : calls) f.push_back(c.function);
    return f;
  }
};

// Installs the emulated device for each test but leaves opening it to the test, which can first
// set how the device fails.
class TimingDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    timing_device_close();  // the shipped program found no device
    // Mapped before the device is installed, so that function 3 has a real address to give. The
    // cast only drops volatile.
    device.address = os2_map_16_16(const_cast<uint32_t*>(&device.counter));
    ASSERT_NE(0u, device.address);
    os2_install_device("TIMER0$  ", &device.ops);
  }
  void TearDown() override {
    // Closing comes first: an open clock reads the counter through the mapping that is removed
    // below.
    timing_device_close();
    os2_install_device("TIMER0$  ", nullptr);
    os2_unmap_16_16(device.address);
    os2_fail_info_blocks(0);
    // The priority belongs to the thread, not to the fixture, and would otherwise carry over into
    // later tests on the same thread.
    DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0);
  }
  // True when the clock follows the monotonic clock, not the device.
  static bool on_fallback() {
    uint64_t t = timing_get_time();
    uint64_t m = static_cast<uint64_t>(timing_monotonic_ms());
    // Allows 5 ms either way between the two readings. Adding on both sides avoids an unsigned
    // difference that would wrap when one reading is slightly behind.
    return t + 5 >= m && t <= m + 5;
  }
  timer_device device;
};

TEST(TimingTest, WithoutTheDeviceTheMonotonicClockAndNanosleepAreUsed) {
  // On this platform the constructor found no device.
  uint64_t a = timing_get_time();
  EXPECT_NEAR(static_cast<double>(timing_monotonic_ms()), static_cast<double>(a), 5.0);
  timing_sleep(0);
  timing_sleep(20);
  uint64_t b = timing_get_time();
  EXPECT_GE(b - a, 20u);
  // Only the low 32 bits of the argument count.
  timing_sleep(0x100000000ULL);
  // 0x100000000 has low 32 bits of 0, so the call returns at once; taken whole it would sleep for
  // about 49.7 days.
  EXPECT_LT(timing_get_time() - b, 1000u);
}

// The fallback sleep's microseconds: the low 32 bits of the argument, times
// 1000 in 64 bits.
TEST(TimingTest, FallbackSleepLengthDoesNotWrap) {
  // 4294967 is the last value whose product fits in 32 bits; 4294968 * 1000 exceeds 2^32 by 704,
  // so a 32-bit product would give 704. 0x100000005 is cut to 5 and gives 5000.
  const struct {
    uint64_t ms, us;
  } cases[] = {{0, 0},
               {1, 1000},
               {4294967, 4294967000ULL},
               {4294968, 4294968000ULL},
               {0xFFFFFFFFULL, 4294967295000ULL},
               {0x100000005ULL, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(c.us, timing_sleep_us(c.ms));
  }
}

TEST_F(TimingDeviceTest, OpeningMapsTheCounter) {
  timing_device_open();
  EXPECT_EQ(1, device.opens);
  // The order matters: function 2 sets the device up with the value 1, then function 3 returns the
  // counter's address in its data packet.
  ASSERT_EQ((std::vector<ULONG>{2, 3}), device.functions());
  const auto& setup = device.calls[0];
  EXPECT_TRUE(setup.has_parameters);
  EXPECT_EQ(1u, setup.parameter);
  EXPECT_EQ(4u, setup.parameters_max);
  EXPECT_EQ(4u, setup.parameters_length);
  EXPECT_FALSE(setup.has_data);
  const auto& map = device.calls[1];
  EXPECT_FALSE(map.has_parameters);
  EXPECT_EQ(0u, map.parameters_max);
  EXPECT_TRUE(map.has_data);
  EXPECT_EQ(4u, map.data_max);
  EXPECT_EQ(4u, map.data_length);

  // The clock is the counter, read straight from memory.
  device.calls.clear();
  device.counter = 4294967295u;
  EXPECT_EQ(4294967295u, timing_get_time());
  device.counter = 0;  // one millisecond later: wrapped, not extended
  EXPECT_EQ(0u, timing_get_time());
  device.counter = 1234;
  EXPECT_EQ(1234u, timing_get_time());
  EXPECT_TRUE(device.calls.empty());

  timing_device_close();
  // The list was cleared after opening, so function 4 is the closing's own and only request, sent
  // before the device is closed.
  EXPECT_EQ((std::vector<ULONG>{4}), device.functions());
  EXPECT_FALSE(device.calls[0].has_parameters);
  EXPECT_FALSE(device.calls[0].has_data);
  EXPECT_EQ(1, device.closes);
  EXPECT_TRUE(on_fallback());
  // A second close sends nothing more.
  timing_device_close();
  EXPECT_EQ(1u, device.calls.size());
  EXPECT_EQ(1, device.closes);
}

TEST_F(TimingDeviceTest, SleepWaitsInTheDeviceAtTimeCriticalPriority) {
  timing_device_open();
  device.calls.clear();
  // Level 7 differs from the default 0, so a restore that brought back only the class would be
  // noticed.
  DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 7, 0);
  // The device gets the low 32 bits divided by 4, rounded down: 3 gives 0 and still makes a call,
  // 1000 gives 250, 0x100000008 is cut to 8 and gives 2.
  const struct {
    uint64_t ms;
    ULONG passed;
  } cases[] = {{3, 0}, {4, 1}, {1000, 250}, {0x100000000ULL + 8, 2}, {4294967295u, 1073741823u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    device.calls.clear();
    timing_sleep(c.ms);
    ASSERT_EQ(1u, device.calls.size());
    const auto& wait = device.calls[0];
    EXPECT_EQ(5u, wait.function);
    EXPECT_EQ(c.passed, wait.parameter);
    EXPECT_EQ(4u, wait.parameters_max);
    EXPECT_EQ(4u, wait.parameters_length);
    EXPECT_FALSE(wait.has_data);
    EXPECT_EQ(0u, wait.data_max);
    // The class sits in the high byte and the level in the low one: 0x300 during the wait, 0x207
    // once the thread's own priority is back.
    EXPECT_EQ(static_cast<ULONG>(PRTYC_TIMECRITICAL << 8), wait.priority);  // level: delta 0
    // The thread's own class and level are back.
    PTIB tib = nullptr;
    ASSERT_EQ(NO_ERROR, DosGetInfoBlocks(&tib, nullptr));
    EXPECT_EQ((PRTYC_REGULAR << 8) | 7u, tib->tib_ptib2->tib2_ulpri);
  }
}

TEST_F(TimingDeviceTest, ATimeCriticalThreadIsNeitherRaisedNorRestored) {
  timing_device_open();
  DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 3, 0);
  // Comparing the call count catches a raise and restore that cancel out, which the final priority
  // alone would not show.
  unsigned long before = os2_priority_calls();
  timing_sleep(100);
  EXPECT_EQ(before, os2_priority_calls());
  // Opening left functions 2 and 3 in the list, so the sleep is the third entry; 100 / 4 = 25.
  ASSERT_EQ(3u, device.calls.size());
  EXPECT_EQ(25u, device.calls[2].parameter);

  // Without the information block the priority is left alone too.
  DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0);
  os2_fail_info_blocks(1);
  // Taken again after the test's own DosSetPriority, so that only calls made by the sleep could
  // change it.
  before = os2_priority_calls();
  timing_sleep(8);
  EXPECT_EQ(before, os2_priority_calls());
  EXPECT_EQ(2u, device.calls.back().parameter);
  EXPECT_EQ(0u, device.calls.back().priority);  // the block could not be read
}

TEST_F(TimingDeviceTest, EachFailedOpenStepClosesWithoutARelease) {
  // A failed open leaves nothing to close; any later failure closes the device once. Function 4
  // appears in no list, since no usable mapping was obtained.
  const struct {
    const char* step;
    APIRET open_result;
    ULONG failing_function;
    bool zero_address;
    std::vector<ULONG> functions;
    int closes;
  } cases[] = {
      {"open", ERROR_OPEN_FAILED, 0, false, {}, 0},
      {"setup", NO_ERROR, 2, false, {2}, 1},
      {"map", NO_ERROR, 3, false, {2, 3}, 1},
      {"zero address", NO_ERROR, 0, true, {2, 3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    device.calls.clear();
    device.closes = 0;
    device.open_result = c.open_result;
    device.failing_function = c.failing_function;
    device.zero_address = c.zero_address;
    // A fixed value that the running monotonic clock is not expected to be near, so on_fallback()
    // can tell a clock still reading the device.
    device.counter = 77;
    timing_device_open();
    EXPECT_EQ(c.functions, device.functions());
    EXPECT_EQ(c.closes, device.closes);
    EXPECT_TRUE(on_fallback());
    timing_device_close();  // nothing is left to release or close
    EXPECT_EQ(c.functions, device.functions());
    EXPECT_EQ(c.closes, device.closes);
  }
}

TEST_F(TimingDeviceTest, AnUnknownDeviceNameIsNotOpened) {
  // The name installed by SetUp has to go first, or the open would find it and the shorter name
  // would go untested.
  os2_install_device("TIMER0$  ", nullptr);
  os2_install_device("TIMER0$", &device.ops);  // without the two blanks
  timing_device_open();
  EXPECT_EQ(0, device.opens);
  EXPECT_TRUE(on_fallback());
  // TearDown removes only the name with the blanks, so this one is removed here, before the device
  // it points to is destroyed.
  os2_install_device("TIMER0$", nullptr);
}

}  // namespace
