// Which folder is the work root, decided anew at every call (nothing is cached), and the one
// stored UI preference.
//
// Sources, first that applies: VARNHOLT_WORK_ROOT (trimmed, normalised); the first
// work_root.txt with content (normalised); the user's local application data folder joined
// with "Varnholt"; defaultLogDirectory(). The places of work_root.txt, in order: the local
// application data folder, then the running executable's folder.
//
// The local application data folder on Linux: LOCALAPPDATA (unchanged) when set and not
// empty; else XDG_DATA_HOME when it is absolute; else $HOME/.local/share when HOME is set and
// not empty; else there is none.
//
// VARNHOLT_WORK_ROOT, LOCALAPPDATA, XDG_DATA_HOME and HOME are read as strict UTF-8 where a rule
// consults them: a value that is not UTF-8 fails that rule's caller with FormatError
// "Invalid UTF-8 text: environment variable <name>".
//
// The executable-folder place is read as is: whoever can write that folder can replace the
// engine library beside it too, so it is trusted no less than the program itself.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>

#include <optional>

namespace varnholt::ui {

inline constexpr char kWorkRootFileName[] = "work_root.txt";

// The work root. Fails only when an existing work_root.txt cannot be read or is not UTF-8, or
// a variable it consults is not UTF-8.
QCoro::Task<QString> resolveWorkRoot();

// The value of the first work_root.txt, in the order of the places, that exists and has
// content; trimmed, not normalised.
QCoro::Task<std::optional<QString>> readSavedWorkRoot();

// The first non-blank line, trimmed; nothing for blank text or a line beginning with '#'.
std::optional<QString> parseWorkRootFile(const QString& text);

// <local application data folder>/Varnholt, or nothing.
std::optional<QString> localAppDataDirectory();

// The development checkout around the current folder: the current folder or one of its
// parents, at most 8 folders examined, holding backend/app/main.py and desktop/CMakeLists.txt
// as files. Errors end the search with nothing.
std::optional<QString> findDevelopmentTree();

// <checkout>/log, or <current folder>/../log (not normalised: the engine makes it absolute).
QString defaultLogDirectory();

// With a value that is not blank: writes the trimmed value and a line feed to each place in
// order, creating folders as needed. The value is saved once the first place holds it: a
// failure of the first place reaches the caller, one of a later place is a WARN line of scope
// "ui.settings" in the frontend log of the work root resolved after the write, and the call
// succeeds. With nothing or blanks: deletes each place's file; the first failure ends the
// operation and reaches the caller.
QCoro::Task<> writeSavedWorkRoot(std::optional<QString> value);

// The two places of work_root.txt that exist now, in order (tests and the settings page).
QStringList workRootFilePlaces();

}  // namespace varnholt::ui
