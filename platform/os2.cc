// The OS/2 kernel calls behind the timer device, served by a small table of
// emulated devices.  All state is constant-initialised, so the calls work from
// static constructors of other modules before main() runs.
#include "platform/os2.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

constexpr int kMaxDevices = 4;
constexpr int kMaxHandles = 16;
constexpr int kMaxSelectors = 16;
// Handles 0-2 are the standard streams on the original system; 0 also means
// "not open" to callers.
constexpr HFILE kFirstHandle = 3;

// An entry is free when ops is null. The name holds at most 15 characters and its terminator.
struct device_entry {
  char name[16];
  const os2_device_ops* ops;
};

std::mutex table_mutex;  // guards the three tables below
device_entry devices[kMaxDevices];
// Indexed by handle minus kFirstHandle; null marks a free slot.
const os2_device_ops* handles[kMaxHandles];
void* selectors[kMaxSelectors];

// Kept per thread, so a forced failure, the call count and the priority of one thread do not show
// in another.
struct thread_blocks {
  TIB2 tib2;
  TIB tib;
  int fail;
  unsigned long priority_calls;
};
// Every thread starts in the regular class at level 0.
thread_local thread_blocks blocks = {{0, PRTYC_REGULAR << 8}, {}, 0, 0};
PIB process_block;

// Tiled selectors: LDT, ring 3 (the low three bits), index from 1.
constexpr ULONG selector_of(int slot) { return (static_cast<ULONG>(slot + 1) << 3) | 7; }
// The shift drops the low three bits: slot 5 gives selector 0x37, and 0x37 >> 3 is 6, so slot 5
// again. Selectors 0 to 7 give -1, which callers must reject.
constexpr int slot_of(ULONG selector) { return static_cast<int>(selector >> 3) - 1; }
static_assert(slot_of(selector_of(5)) == 5);

// The caller must hold table_mutex. Handles 3 to 18 are in range, and an unused one among them
// gives null.
const os2_device_ops* ops_of(HFILE handle) {
  if (handle < kFirstHandle || handle >= kFirstHandle + kMaxHandles) return nullptr;
  return handles[handle - kFirstHandle];
}

}  // namespace

// Finds the device by exact name, lets it refuse the open, and only then claims the lowest free
// handle slot. The outputs are written on success only.
APIRET DosOpen(const char* file_name, HFILE* handle, PULONG action, ULONG /*file_size*/,
               ULONG /*attribute*/, ULONG open_flags, ULONG /*open_mode*/,
               PVOID /*extended_attributes*/) {
  if (file_name == nullptr || handle == nullptr || action == nullptr)
    return ERROR_INVALID_PARAMETER;
  const os2_device_ops* ops = nullptr;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    for (const auto& d : devices)
      if (d.ops != nullptr && std::strcmp(d.name, file_name) == 0) ops = d.ops;
  }
  // Only devices exist here, and a device is never created.
  if (ops == nullptr || (open_flags & 0x000F) != OPEN_ACTION_OPEN_IF_EXISTS)
    return ERROR_OPEN_FAILED;
  // The lock is not held here, so a device's open may itself use these calls without deadlocking
  // on the non-recursive mutex.
  if (ops->open != nullptr) {
    APIRET rc = ops->open(ops->context);
    if (rc != NO_ERROR) return rc;
  }
  std::lock_guard<std::mutex> lock(table_mutex);
  for (int i = 0; i < kMaxHandles; i++) {
    if (handles[i] == nullptr) {
      handles[i] = ops;
      *handle = kFirstHandle + static_cast<HFILE>(i);
      *action = 1;  // the file existed
      return NO_ERROR;
    }
  }
  // The device has already accepted the open, so a full handle table has to undo it.
  if (ops->close != nullptr) ops->close(ops->context);
  return ERROR_OPEN_FAILED;
}

APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, PVOID parameters,
                   ULONG parameters_max, PULONG parameters_length, PVOID data, ULONG data_max,
                   PULONG data_length) {
  const os2_device_ops* ops;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    ops = ops_of(handle);
  }
  // The device runs after the lock is released, so a slow request does not hold up other handles.
  // Only the pointer was copied, so the operations table must outlive the call.
  if (ops == nullptr) return ERROR_INVALID_HANDLE;
  if (ops->ioctl == nullptr) return ERROR_INVALID_FUNCTION;
  return ops->ioctl(ops->context, category, function, parameters, parameters_max, parameters_length,
                    data, data_max, data_length);
}

APIRET DosClose(HFILE handle) {
  const os2_device_ops* ops;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    ops = ops_of(handle);
    if (ops == nullptr) return ERROR_INVALID_HANDLE;
    // The slot is freed before the device's close runs. A second close of the same handle
    // therefore fails, unless the number has been given out again, and a device error does not
    // bring the handle back.
    handles[handle - kFirstHandle] = nullptr;
  }
  if (ops->close == nullptr) return NO_ERROR;
  return ops->close(ops->context);
}

APIRET DosGetInfoBlocks(PTIB* tib, PPIB* pib) {
  if (blocks.fail) return ERROR_INVALID_PARAMETER;
  if (tib != nullptr) {
    blocks.tib.tib_ptib2 = &blocks.tib2;
    // Zero means not yet filled in, so the thread id is fetched once per thread.
    if (blocks.tib2.tib2_ultid == 0) blocks.tib2.tib2_ultid = static_cast<ULONG>(gettid());
    *tib = &blocks.tib;
  }
  if (pib != nullptr) {
    process_block.pib_ulpid = static_cast<ULONG>(getpid());
    process_block.pib_ulppid = static_cast<ULONG>(getppid());
    *pib = &process_block;
  }
  return NO_ERROR;
}

APIRET DosSetPriority(ULONG scope, ULONG priority_class, LONG delta, ULONG id) {
  // Counted before the checks, so rejected calls count too.
  blocks.priority_calls++;
  if (scope != PRTYS_THREAD || id != 0 || priority_class > PRTYC_FOREGROUNDSERVER ||
      delta < PRTYD_MINIMUM || delta > PRTYD_MAXIMUM)
    return ERROR_INVALID_PARAMETER;
  // The class sits in the second byte and the level in the lowest.
  ULONG& pri = blocks.tib2.tib2_ulpri;
  LONG level = static_cast<LONG>(pri & 0xFF);
  ULONG cls = (pri >> 8) & 0xFF;
  // With a class given, delta is the new level itself; without one it is added to the current
  // level. From level 10, a delta of 5 gives 15 under PRTYC_NOCHANGE but 5 with a class. Negative
  // results end at 0.
  if (priority_class != PRTYC_NOCHANGE) {
    cls = priority_class;
    level = delta;
  } else {
    level += delta;
  }
  if (level < 0) level = 0;
  if (level > PRTYD_MAXIMUM) level = PRTYD_MAXIMUM;
  pri = (cls << 8) | static_cast<ULONG>(level);
  return NO_ERROR;
}

// The upper half of the address is the selector and the lower half the offset: 0x000F0010 is slot
// 0, 16 bytes in. An unmapped selector gives null.
void* os2_16to32(ULONG address) {
  int slot = slot_of(address >> 16);
  if (slot < 0 || slot >= kMaxSelectors) return nullptr;
  std::lock_guard<std::mutex> lock(table_mutex);
  if (selectors[slot] == nullptr) return nullptr;
  return static_cast<char*>(selectors[slot]) + (address & 0xFFFF);
}

// Installing under a known name replaces its operations, and null operations remove the device.
// Handles already open keep the old pointer. A name that does not fit, or a full table, is ignored
// without notice.
void os2_install_device(const char* name, const os2_device_ops* ops) {
  if (name == nullptr || std::strlen(name) >= sizeof devices[0].name) return;
  std::lock_guard<std::mutex> lock(table_mutex);
  device_entry* free_entry = nullptr;
  for (auto& d : devices) {
    if (d.ops != nullptr && std::strcmp(d.name, name) == 0) {
      d.ops = ops;
      return;
    }
    // The scan goes on past the first free entry, because the same name may sit further along.
    if (d.ops == nullptr && free_entry == nullptr) free_entry = &d;
  }
  if (ops == nullptr || free_entry == nullptr) return;
  std::strcpy(free_entry->name, name);
  free_entry->ops = ops;
}

// Each call takes a new slot, even for a pointer already mapped, so each needs its own unmap. The
// result has offset 0; a return of 0 means a null pointer or no free slot.
ULONG os2_map_16_16(void* flat) {
  if (flat == nullptr) return 0;
  std::lock_guard<std::mutex> lock(table_mutex);
  for (int i = 0; i < kMaxSelectors; i++) {
    if (selectors[i] == nullptr) {
      selectors[i] = flat;
      return selector_of(i) << 16;
    }
  }
  return 0;
}

// Only the selector counts, so any address within the mapping releases it.
void os2_unmap_16_16(ULONG address) {
  int slot = slot_of(address >> 16);
  if (slot < 0 || slot >= kMaxSelectors) return;
  std::lock_guard<std::mutex> lock(table_mutex);
  selectors[slot] = nullptr;
}

void os2_fail_info_blocks(int fail) { blocks.fail = fail; }

unsigned long os2_priority_calls(void) { return blocks.priority_calls; }
