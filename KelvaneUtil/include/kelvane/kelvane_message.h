// Messages between the gateway service, the monitor and the worker: small
// signed and time-stamped `KelvaneMessage` records telling a program to start,
// stop, restart or end.
//
// Every message travels two ways at once:
// - by its channel: the Unix socket "<runtime folder>/<channel>.sock" (see
//   platform/message_channel.h) carries the message text; the receiver checks
//   the time value and the hash, acts, and only then answers, so the sender
//   returns after the action ran;
// - by the lock path: the sender holds the user mutex named channel followed
//   by instruction for 100 ms, and a polling thread of the receiver notices it.
//   This path carries no time value or hash: the user mutexes are files of the
//   user's private runtime folder.
// A message can therefore act twice, once per path.
//
// The hash secret: 71 random bytes without a zero byte, made once per
// installation into "<config folder>/message.secret" (mode 0600) by the first
// program that needs it, and read from there by every program of the same
// user. Two programs starting together agree on one file: each writes its own
// candidate and links it into place, and the loser reads the winner's. A file
// of another size, one that holds a zero byte, is not a plain file of this
// user or grants any access to group or others is refused and logged; then no
// message can be hashed or verified, so senders send nothing by the channel
// and receivers ignore every message there (the lock path still works). To
// give an installation a new secret, delete the file while none of its
// programs runs.
#pragma once

#include <atomic>
#include <ctime>

// ---- Names ------------------------------------------------------------------

inline constexpr char KelvaneInstruction_Suicide[] = "KelvaneInstruction_Suicide";
inline constexpr char KelvaneInstruction_Start[] = "KelvaneInstruction_Start";
inline constexpr char KelvaneInstruction_Stop[] = "KelvaneInstruction_Stop";
inline constexpr char KelvaneInstruction_Restart[] = "KelvaneInstruction_Restart";
inline constexpr char KelvaneInstruction_MonitorStart[] = "KelvaneInstruction_MonitorStart";

// Channels the programs receive on, and the names they send as.
inline constexpr char kKelvaneServiceChannel[] = "MZTKelvane.exe";
inline constexpr char kKelvaneMonitorChannel[] = "MZTMonitor";
inline constexpr char kKelvaneWatchdogChannel[] = "MZTKelvaneWatchdog";
inline constexpr char kKelvaneMonitorSender[] = "MZTKelvaneMonitor.exe";
inline constexpr char kKelvaneWorkerSender[] = "KelvaneWorker";

// ---- The record -------------------------------------------------------------

// Every field is a malloc'd text owned by the record.
struct KelvaneMessage {
    char* from;
    char* to;
    char* instruction;
    char* message; // the senders of this system always send ""
    // The sender's time value as "%llx" text, in four parts: characters 0-2,
    // 3-6, 7-10 and 11-15 (parts past the end of the text are empty).
    char* timeValue[4];
    char* hashValue; // 128 upper-case hexadecimal characters
};

// A record with copies of the texts, `timeValue` cut into its parts and the
// hash. Null (reported) for a null argument, or when no hash can be made.
KelvaneMessage* newKelvaneMessage(const char* from, const char* to, const char* instruction,
                                  const char* message, unsigned long long timeValue);
void freeKelvaneMessage(KelvaneMessage* record);

// The text form, one line without escaping:
// {"From":"%s", "To":"%s", "Instruction":"%s", "Message":"%s", "TimeValue":"%s", "HashValue":"%s"}
// with the four time value parts joined. Null for a null record or field.
char* kelvaneMessageText(const KelvaneMessage* record);

// Reads the six fields of a received text with the JSON field reader (keys in
// any case). TimeValue counts with at most 19 characters before it is cut
// into its parts. Null when the text is not a message or a field is missing.
KelvaneMessage* parseKelvaneMessage(const char* text);

// ---- Time value, hash, verification ----------------------------------------

// Seconds since the start of the month plus (year - 115) times the length of
// a year, from the local time; see ipcTimeValueOf.
unsigned long long ipcTimeValue();
// The same for a given broken-down local time: (tm_year - 115) * L +
// ((tm_mday * 24 + tm_hour) * 60 + tm_min) * 60 + tm_sec modulo 2^64, where L
// is 31,622,400 when tm_year itself is divisible by 4 and not by 100, or by
// 400, and 31,536,000 otherwise. The month does not count, so the value falls
// back at the start of each month.
unsigned long long ipcTimeValueOf(const struct tm& local);

// SHA-512 over from, to, the four time value parts, the secret, instruction
// and message, as 128 upper-case hexadecimal characters. Null (logged) for a
// null record or field, or when the secret is refused.
char* hashKelvaneMessage(const KelvaneMessage* record);

// True when the record's time value is now, 1 or 2 seconds ago (modulo 2^64;
// anything else is logged as "Replay attack") and its hash matches.
bool verifyKelvaneMessage(const KelvaneMessage* record);
// The same against the time value `now`.
bool verifyKelvaneMessageAt(const KelvaneMessage* record, unsigned long long now);

// ---- Sending ----------------------------------------------------------------

// Sends `instruction` from `from` to the channel `to` by both paths: by the
// channel when a receiver answers there (waiting, at most 10 seconds, until
// it acted), then by the lock path (about 200 ms at most). True also when
// nothing could be delivered; false only for a null argument.
bool sendIPCMsgWin(const char* from, const char* to, const char* instruction);

// The worker's entry: sends as "KelvaneWorker". False when `to` or
// `instruction` is null or the instruction empty.
bool sendKelvaneMessage(const char* to, const char* instruction);

// ---- Receiving --------------------------------------------------------------

// Registration slots of this process, set before startIPCReceiver. Each
// function runs on a receiver thread and must be safe to call there; null
// empties the slot.
void registerStartFunction(void (*startFunction)());
void registerStopFunction(void (*stopFunction)());
void registerRestartFunction(void (*restartFunction)());
// Runs on the suicide instruction, and must end the program; without one the
// process ends at once with code 0.
void registerFinalFunction(void (*finalFunction)());
// A flag of the program's own (it must outlive the process's receivers): set
// when the desktop session is locked or disconnected, cleared when it comes
// back. Without a sleep flag such a session event ends the program.
void registerSleepFlag(std::atomic<bool>* sleepFlag);

// Starts the receivers of `channel` ("MZTKelvane.exe" for the gateway): the
// channel thread and the lock-path poller, both detached for the rest of the
// process. Whether the channel could be taken is logged by its thread (a
// second receiver of a live channel fails there; its poller still runs).
// False only when the threads could not be started.
[[nodiscard]] bool startIPCReceiver(const char* channel);

// True once a suicide message arrived by the channel; it ends the poller.
bool isIPCStopFlagSet();

// Ends both receivers of this process (the program is ending): the poller at
// its next pass, the channel at once, its socket file removed.
void stopIPCReceiver();

// Desktop session events (values as the session notifications number them).
enum class KelvaneSessionEvent {
    ConsoleConnect = 1,
    ConsoleDisconnect = 2,
    RemoteConnect = 3,
    RemoteDisconnect = 4,
    Lock = 7,
    Unlock = 8,
};

// What a receiver does on a session event: connect and unlock clear the sleep
// flag; disconnect and lock set it, or, without one, run the final function or
// end the process with code 0. Each event is logged; called by the program's
// session watcher.
void kelvaneSessionEvent(KelvaneSessionEvent event);
