// How the process's heap treats what it frees: large blocks go back to the
// system, and nothing OpenSSL frees keeps its contents (a password's
// derived forms, key material).
#pragma once

#include <cstddef>

namespace orvalis::platform {

// Makes large blocks (request bodies and what is decoded from them) go back
// to the system when freed instead of staying in the heap. Call once, early,
// before other threads start.
void DevolverBlocosGrandes();

// Makes every block OpenSSL frees or moves be overwritten first: some of its
// code frees buffers that held a password without wiping them (the PKCS #12
// key derivation's input, for one). Call before any other OpenSSL call;
// false when OpenSSL had already allocated memory.
bool ApagarMemoriaLiberadaPeloOpenSSL();

// Leaves OpenSSL's own clean-up out of the process's exit. A worker still
// running at the stop (a PFX file being opened, a token's dialog) may end
// after that clean-up, which removes the per-thread key whose destructor
// frees a thread's error queue: the queue would then be lost. The system takes
// the process's memory at exit anyway. Call right after
// ApagarMemoriaLiberadaPeloOpenSSL, before any other OpenSSL call.
bool DispensarLimpezaDoOpenSSLNaSaida();

// Keeps the process's memory, A1 keys included, out of any core dump: a crash
// (or a quit signal from a terminal) would otherwise write it to disk, where
// the system's crash collector keeps it. Call once, early. False when the
// system refused.
bool ImpedirDespejoDeMemoria();

// Linux: GLib 2.74's slice allocator keeps every small block it has ever
// freed. A session-bus message of a million items, which GDBus unpacks whole
// before the agent sees it, would leave hundreds of MiB behind. When G_SLICE
// is unset this starts the program again (same pid, same arguments) with
// G_SLICE=always-malloc, so GLib's blocks come from malloc, which
// DevolverMemoriaLiberada can give back; it returns when nothing had to be
// done or the new start failed. Call first in main, before any thread.
void AlocarGLibPeloMalloc(char** argv);

// Gives the heap's free pages back to the system now; after a burst has freed
// much (a huge bus message), they would otherwise stay resident.
void DevolverMemoriaLiberada();

namespace internal {
// The usable size of a block from malloc.
std::size_t tamanhoDoBloco(void* p);
}  // namespace internal

}  // namespace orvalis::platform
