// Heap memory the daemon gives back to the system once a burst of work is over.
#pragma once

#include <cstddef>

namespace tavrin_platform::memory {

// Caps malloc's arenas. Left alone, glibc gives each thread that allocates
// its own arena, and what a burst of work freed stays spread over them, held
// by the process long after. Also keeps free() from giving back and taking
// anew the same memory at each step of a streamed reply (settle() gives it
// back once the burst is over). Called once, before the threads start.
void limit_arenas();

// Counts `bytes` of short-lived work: events written to a connection, say.
void note_transient(std::size_t bytes);

// Called where a burst of work may have ended (a connection's queue ran
// dry): once enough short-lived work has passed since the last time, the
// heap's free pages go back to the system.
void settle();

// Gives the heap's free pages back to the system at once: where much may
// just have been freed at one go (a connection that ends with replies and
// events it never read), after which no queue need run dry again.
void settle_now();

}  // namespace tavrin_platform::memory
