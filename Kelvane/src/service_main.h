// Start-up and main loop of the gateway service.
#pragma once

namespace kelvane {

// Version of this build; also what pages compare with "minServerVersion".
inline constexpr char kServiceVersion[] = "1.0.23.0510";
inline constexpr char kEditionText[] = "MZT";

// Exit codes of a start that did not run the service.
// Another MZTKelvane of this user holds the instance lock.
inline constexpr int kExitAlreadyRunning = 3;
// The instance lock file could not be opened (no usable runtime folder).
inline constexpr int kExitInstanceLockUnavailable = 4;
// Every port was taken by another program: nothing could be served.
inline constexpr int kExitNoPortFree = 5;
// The HTTPS identity could not be made or read.
inline constexpr int kExitNoHttpsIdentity = 6;
// The data or program folder could not be found or made.
inline constexpr int kExitNoFolder = 7;
// An unknown option was given.
inline constexpr int kExitUsage = 2;

// Answers "--help", "-h" and "--version" (printed on standard output) and
// refuses other options: true, with the exit code in `exitCode`, when the
// program must end without starting the service. Touches no file and takes
// no lock.
[[nodiscard]] bool answerCommandLine(const char* argument, int& exitCode);

// Runs the service until it is told to stop. `argument` is the first command
// line argument (empty or "0" for an ordinary start). Returns the exit code.
[[nodiscard]] int serviceMain(const char* argument);

// Ends the service: sets the stop flag that the main loop watches.
void finalRelease();

} // namespace kelvane
