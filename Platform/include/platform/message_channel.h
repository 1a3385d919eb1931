// Message channels between the programs of one user: what a hidden message
// window and WM_COPYDATA are on Windows. A channel is a Unix stream socket
// "<runtime folder>/<channel>.sock"; finding the receiver's window is a
// successful connect. The receiver takes one message per connection, runs its
// handler and only then answers one byte, so a sender returns after the action
// ran, as SendMessage does.
//
// Two fences keep other users out: the runtime folder is private (0700) and
// the socket 0600, and the receiver still serves only peers whose uid (as the
// kernel recorded it at connect) is its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.h"

namespace qo::platform {

// A message is its text and a NUL, at most this many bytes in all.
inline constexpr std::size_t kMaxChannelMessage = 8192;

// Path of the socket of `channel` ("/" and "\" in the name map to "_", as for
// named mutexes); empty when there is no runtime folder.
std::string messageChannelPath(const std::string& channel);

class MessageChannelReceiver {
public:
    using Handler = std::function<void(std::string_view text)>;

    MessageChannelReceiver();
    // Removes the socket file while it is still the one this receiver bound.
    ~MessageChannelReceiver();
    MessageChannelReceiver(const MessageChannelReceiver&) = delete;
    MessageChannelReceiver& operator=(const MessageChannelReceiver&) = delete;

    // Binds the channel's socket (socket mode 0600). False, with the reason in the platform log,
    // when a live receiver already answers there or the socket cannot be
    // made; a socket file that nobody answers any more is replaced.
    [[nodiscard]] bool open(const std::string& channel);

    // Serves connections one at a time until stop(): each gets the handler
    // called with its text (without the NUL) and then the one-byte answer.
    // A peer of another user, a message without a NUL within
    // kMaxChannelMessage bytes, or one that does not arrive within about two
    // seconds is closed unanswered and the handler is not called. Returns
    // false when it ended on an error rather than on stop().
    bool run(const Handler& handler);

    // Makes run() return; callable from any thread, also before run().
    void stop();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd listener_;
    UniqueFd wake_; // an eventfd that stop() signals
    std::atomic<bool> stopping_{false};
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Sends `text` (which must hold no NUL) and a NUL to the receiver of
// `channel` and waits, at most `timeoutMs` in all (negative: without limit),
// for its answer. False when
// no receiver answers the connect (the window was not found) or the text
// could not be written. `answered` (when given) tells whether the one-byte
// answer came, that is whether the receiver took the message and its handler
// ran.
[[nodiscard]] bool sendToChannel(const std::string& channel, std::string_view text, int timeoutMs,
                                 bool* answered = nullptr);

} // namespace qo::platform
