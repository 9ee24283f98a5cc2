#pragma once
// The process heap, for a program that serves many connections on threads of their own.
namespace rd {

// Keeps the heap from growing with the number of threads. glibc gives threads heaps of their
// own (up to 8 per core), and each keeps the memory freed into it: with dozens of sessions
// that is tens of megabytes held for nothing. Linux: two heaps for the process; Windows has
// one process heap already and nothing is done. Call once, before starting the threads.
void limit_thread_heaps();

// Hands memory that is free in the heap back to the system (malloc_trim on Linux; nothing on
// Windows, whose heap decommits free pages itself).
void release_free_memory();

}  // namespace rd
