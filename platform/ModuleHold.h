// Keeping the library's own module loaded while work of it may still run.
#pragma once

namespace vlx {

// Takes a reference to the module (DLL) that holds this code, so that the
// host's FreeLibrary cannot unmap it while its threads run (Windows:
// GetModuleHandleEx from an address inside the module). Returns the
// reference, or null when none was taken (always null where a loaded library
// is not unmapped under running threads by the host's unload, i.e. off
// Windows). Never raises.
void* HoldOwnModule() noexcept;

// Gives back a reference from HoldOwnModule (null: nothing). When it was the
// last one the module goes at once: the caller must be running on a
// reference that the host still holds.
void ReleaseOwnModule(void* hold) noexcept;

}  // namespace vlx
