// Where the UI finds the engine library: only in the running program's own folder. No search
// path and no override: a test binary's folder decides which engine it loads.
#pragma once

#include <QString>

namespace varnholt::ui {

// The engine library's file name on this platform (also the name the bootstrap screen shows).
inline constexpr char kEngineLibraryFileName[] = "libvarnholt_core.so";

// The absolute, normalised path of <programFolder>/libvarnholt_core.so, checked in this order:
//   VARNHOLT_DLL_PATH set and not blank  -> StateError "Release builds do not accept a core
//                                           library path override." (its value is never a path)
//   path not absolute, or programFolder beginning with "//" (tested before normalising)
//                                        -> StateError "The packaged core library path is invalid."
//   no file there                        -> StateError "The packaged core library is missing."
// Looked at anew on every call, so a library put in place later is found by the next call.
QString packagedEngineLibraryPath(const QString& programFolder);

}  // namespace varnholt::ui
