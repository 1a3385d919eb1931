// File work of the session layer, done with system calls only (no shell).
#pragma once

#include <string>

namespace kelvane_session {

// Removes `path` and everything below it without following symbolic links:
// a link inside is removed as a link, never its target. True when nothing is
// left at `path` afterwards (also when it was absent).
[[nodiscard]] bool removeTreeNoFollow(const std::string& path);

// Removes `<copy path>/Tempfile` with all session folders and adapter copies
// of an earlier run, then creates Tempfile and Session_0 .. Session_<count-1>
// as private folders. False when a folder could not be made.
[[nodiscard]] bool resetSessionFolders(const std::string& copyPath, int count);

// Writes `text` without a line end into `path`, creating it (0600) when
// absent. The file is never opened through a symbolic link.
[[nodiscard]] bool writeMarkerFile(const std::string& path, const char* text);

// Copies `source` to `target`; fails when `target` exists in any form
// (a file, a link, a folder). The copy is 0700. A partial copy is removed.
[[nodiscard]] bool copyFileExclusive(const std::string& source, const std::string& target);

// True when `path` names an existing regular file whose real location lies
// inside the real location of `folder`.
bool fileLiesInside(const std::string& path, const std::string& folder);

} // namespace kelvane_session
