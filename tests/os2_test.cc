// The OS/2 call emulation: 16:16 addresses, installed devices and per-thread priority.
#include "platform/os2.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Os2Test, SixteenSixteenAddressesMapToFlatPointers) {
  char block[100];
  ULONG address = os2_map_16_16(block);
  ASSERT_NE(0u, address);
  // The low word is the offset into the mapped block, so a fresh mapping has it zero and adding 42
  // to the address moves 42 bytes into the block.
  EXPECT_EQ(0u, address & 0xFFFF);
  EXPECT_EQ(block, os2_16to32(address));
  EXPECT_EQ(block + 42, os2_16to32(address + 42));
  os2_unmap_16_16(address);
  EXPECT_EQ(nullptr, os2_16to32(address));
  EXPECT_EQ(nullptr, os2_16to32(0));
}

TEST(Os2Test, OnlyInstalledDevicesOpen) {
  HFILE handle = 0;
  ULONG action = 0;
  EXPECT_NE(NO_ERROR, DosOpen("TIMER0$  ", &handle, &action, 0, 0, 1, 0x2042, nullptr));
  // With all four operations null the device still opens and closes; the control call is what
  // answers ERROR_INVALID_FUNCTION.
  os2_device_ops ops = {nullptr, nullptr, nullptr, nullptr};
  os2_install_device("DEV$", &ops);
  ASSERT_EQ(NO_ERROR, DosOpen("DEV$", &handle, &action, 0, 0, 1, 0x2042, nullptr));
  EXPECT_NE(0u, handle);
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_FUNCTION),
            DosDevIOCtl(handle, 0x80, 2, nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(NO_ERROR, DosClose(handle));
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE), DosClose(handle));
  EXPECT_EQ(static_cast<APIRET>(ERROR_INVALID_HANDLE),
            DosDevIOCtl(handle, 0x80, 2, nullptr, 0, nullptr, nullptr, 0, nullptr));
  // A null table removes the device, so its name stops opening.
  os2_install_device("DEV$", nullptr);
  EXPECT_NE(NO_ERROR, DosOpen("DEV$", &handle, &action, 0, 0, 1, 0x2042, nullptr));
}

TEST(Os2Test, PriorityBelongsToTheCallingThread) {
  PTIB tib = nullptr;
  PPIB pib = nullptr;
  ASSERT_EQ(NO_ERROR, DosGetInfoBlocks(&tib, &pib));
  EXPECT_EQ(static_cast<ULONG>(PRTYC_REGULAR << 8), tib->tib_ptib2->tib2_ulpri);
  EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_TIMECRITICAL, 5, 0));
  EXPECT_EQ((PRTYC_TIMECRITICAL << 8) | 5u, tib->tib_ptib2->tib2_ulpri);
  EXPECT_EQ(NO_ERROR, DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 30, 0));
  // PRTYC_NOCHANGE keeps the class and the delta adds to the present level: 5 + 30 = 35, held at
  // 31. The block fetched at the start shows each change without being fetched again.
  EXPECT_EQ((PRTYC_TIMECRITICAL << 8) | 31u, tib->tib_ptib2->tib2_ulpri);
  EXPECT_NE(NO_ERROR, DosSetPriority(PRTYS_PROCESS, PRTYC_REGULAR, 0, 0));
  // The new thread starts at regular class, level 0, although its creator is time critical at that
  // moment.
  std::thread other([] {
    PTIB own = nullptr;
    DosGetInfoBlocks(&own, nullptr);
    EXPECT_EQ(static_cast<ULONG>(PRTYC_REGULAR << 8), own->tib_ptib2->tib2_ulpri);
  });
  other.join();
  // Puts this thread's priority back, since later tests may run on the same thread.
  DosSetPriority(PRTYS_THREAD, PRTYC_REGULAR, 0, 0);
}

}  // namespace
