#ifndef BRAMLO_PLATFORM_BEGINTHREAD_H
#define BRAMLO_PLATFORM_BEGINTHREAD_H

/* The runtime's thread-start call: runs routine(argument) on a new detached
 * thread whose stack holds at least stack_size bytes (rounded up to the
 * platform's minimum and to whole pages).  Returns a positive thread number,
 * or -1 with errno set when no thread could be started. */
int _beginthread(void (*routine)(void* argument), unsigned stack_size, void* argument);

#endif
