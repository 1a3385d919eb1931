// Messages between the gateway, the monitor and the worker. The receivers and
// senders are not built yet: every call logs that and reports failure, so a
// caller never believes a message was delivered.
#pragma once

// Starts the receivers of `channel` ("MZTKelvane.exe" for the gateway).
// Returns false while message receivers are not available.
[[nodiscard]] bool startIPCReceiver(const char* channel);

// Registers the function run on the suicide instruction.
void registerFinalFunction(void (*finalFunction)());

// Sends `instruction` to `to`. Returns false while messages are not available.
[[nodiscard]] bool sendKelvaneMessage(const char* to, const char* instruction);
