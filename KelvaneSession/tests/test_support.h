// Helpers of the session tests. The whole program runs in the isolated tree
// of kelvane_test_support, with logging on into a file of that tree and the
// sessions released before the tree goes (see test_support.cpp).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace session_test {

void copyFile(const std::string& from, const std::string& to);

// Everything the log file holds so far.
std::string logText();
// File the stand-in adapters append "release <path>" lines to.
std::string releaseNotesPath();

using Request = std::map<std::string, std::string>;
// Reply entries; a key whose value is absent maps to nullopt.
using Reply = std::map<std::string, std::optional<std::string>>;

// Builds the request map from JSON text (so it has its raw text as a
// parsed request does), dispatches it and returns the reply's entries.
// `answered` is false when the dispatcher gave no map.
Reply dispatch(const Request& request, const char* origin, bool* answered = nullptr);

// True when the running process maps a file at `path`.
bool isMapped(const std::string& path);

} // namespace session_test
