#pragma once
// The allocator's free memory, given back.

namespace qb::platform {

// Sets the allocator up for a process that builds and drops whole sessions: large blocks are
// given back to the system as soon as they are freed. Called once at start-up, before any
// session.
void configure_allocator();

// Returns memory the allocator holds free to the system. A torn-down session frees a lot of it
// on threads that are gone by then; without this the allocator keeps it cached and the process
// grows with every session.
void release_free_memory();

} // namespace qb::platform
