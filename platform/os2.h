#ifndef BRAMLO_PLATFORM_OS2_H
#define BRAMLO_PLATFORM_OS2_H

#include <stdint.h>

/* The few OS/2 kernel calls that the timing module uses for the
 * high-resolution timer device, with the calling conventions of the original
 * system.  On this platform no such device exists: DosOpen fails for every
 * name unless a test has installed an emulated device under that name.  The
 * thread information block and priority are kept per thread, so that the
 * priority changes around a device wait can be observed. */

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef ULONG APIRET;
typedef ULONG HFILE;
typedef void* PVOID;
typedef ULONG* PULONG;

enum {
  NO_ERROR = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_INVALID_HANDLE = 6,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_OPEN_FAILED = 110
};

/* DosOpen open flags and open mode bits. */
enum {
  OPEN_ACTION_FAIL_IF_EXISTS = 0x0000,
  OPEN_ACTION_OPEN_IF_EXISTS = 0x0001,
  OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002,
  OPEN_ACTION_FAIL_IF_NEW = 0x0000,
  OPEN_ACTION_CREATE_IF_NEW = 0x0010,
  OPEN_ACCESS_READWRITE = 0x0002,
  OPEN_SHARE_DENYNONE = 0x0040,
  OPEN_FLAGS_FAIL_ON_ERROR = 0x2000
};

/* DosSetPriority scopes and classes. */
enum { PRTYS_PROCESS = 0, PRTYS_PROCESSTREE = 1, PRTYS_THREAD = 2 };
enum {
  PRTYC_NOCHANGE = 0,
  PRTYC_IDLETIME = 1,
  PRTYC_REGULAR = 2,
  PRTYC_TIMECRITICAL = 3,
  PRTYC_FOREGROUNDSERVER = 4
};
enum { PRTYD_MINIMUM = -31, PRTYD_MAXIMUM = 31 };

/* Thread information blocks.  tib2_ulpri holds the priority class in bits
 * 8-15 and the level (0..31) in bits 0-7. */
typedef struct TIB2 {
  ULONG tib2_ultid;
  ULONG tib2_ulpri;
} TIB2, *PTIB2;
typedef struct TIB {
  PVOID tib_pexchain;
  PVOID tib_pstack;
  PVOID tib_pstacklimit;
  PTIB2 tib_ptib2;
  ULONG tib_version;
  ULONG tib_ordinal;
} TIB, *PTIB;
typedef struct PIB {
  ULONG pib_ulpid;
  ULONG pib_ulppid;
} PIB, *PPIB;

APIRET DosOpen(const char* file_name, HFILE* handle, PULONG action, ULONG file_size,
               ULONG attribute, ULONG open_flags, ULONG open_mode, PVOID extended_attributes);
APIRET DosDevIOCtl(HFILE handle, ULONG category, ULONG function, PVOID parameters,
                   ULONG parameters_max, PULONG parameters_length, PVOID data, ULONG data_max,
                   PULONG data_length);
APIRET DosClose(HFILE handle);
/* Either pointer may be null.  The blocks belong to the calling thread. */
APIRET DosGetInfoBlocks(PTIB* tib, PPIB* pib);
/* Scope PRTYS_THREAD with id 0 (the calling thread) is the only one served.
 * With a class other than PRTYC_NOCHANGE the thread takes that class and the
 * level delta (clamped to 0..31); with PRTYC_NOCHANGE delta is added to the
 * level. */
APIRET DosSetPriority(ULONG scope, ULONG priority_class, LONG delta, ULONG id);

/* The runtime's conversion of a 16:16 (selector:offset) address into a flat
 * pointer; null for an address that no mapping covers. */
void* os2_16to32(ULONG address);

/* ---- Emulation, for tests ---- */

/* A device behind DosOpen/DosDevIOCtl/DosClose.  Each operation returns an
 * APIRET and runs in the caller's thread; ioctl gets the packets, maxima and
 * length words exactly as DosDevIOCtl was given them. */
typedef struct os2_device_ops {
  APIRET (*open)(void* context);
  APIRET(*ioctl)
  (void* context, ULONG category, ULONG function, PVOID parameters, ULONG parameters_max,
   PULONG parameters_length, PVOID data, ULONG data_max, PULONG data_length);
  APIRET (*close)(void* context);
  void* context;
} os2_device_ops;

/* Installs ops as the device named name (copied; ops must outlive the
 * installation), replacing one of the same name; null ops removes it.  Not
 * safe against concurrent DosOpen calls. */
void os2_install_device(const char* name, const os2_device_ops* ops);

/* Makes flat (which must stay valid) reachable as a 16:16 address through
 * os2_16to32: the result's selector names a 64 KiB tile starting at flat, its
 * offset is 0.  0 when no selector is free.  os2_unmap releases it. */
ULONG os2_map_16_16(void* flat);
void os2_unmap_16_16(ULONG address);

/* Makes DosGetInfoBlocks fail (non-zero) or succeed (0) for the calling
 * thread. */
void os2_fail_info_blocks(int fail);
/* Number of DosSetPriority calls the calling thread has made. */
unsigned long os2_priority_calls(void);

#endif
