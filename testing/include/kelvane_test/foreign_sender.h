// A sender of another user (uid 65534) that still gets through the file
// permissions, to show that a message channel's receiver refuses it by the
// peer's uid alone. Needs root: the child keeps only the capabilities to pass
// folder and socket modes, then connects as that user.
#pragma once

#include <cerrno>
#include <grp.h>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane_test {

enum class ForeignSend { Answered, NotAnswered, NotConnected, Unavailable };

// Sends `text` and its NUL to the socket at `socketPath` from a child running
// as uid and gid 65534, and reports what came back. Unavailable when this
// program is not root or the switch is not permitted here.
inline ForeignSend sendAsOtherUser(const std::string& socketPath, const std::string& text) {
    if (geteuid() != 0)
        return ForeignSend::Unavailable;
    pid_t child = fork();
    if (child < 0)
        return ForeignSend::Unavailable;
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        caps[0].permitted = caps[0].effective =
            (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0 || syscall(SYS_capset, &header, caps) != 0 || getuid() != 65534)
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || socketPath.size() >= sizeof address.sun_path)
            _exit(2);
        socketPath.copy(address.sun_path, socketPath.size());
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            _exit(2);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string message = text + '\0';
        if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message.size()))
            _exit(1);
        char answer = 0;
        _exit(recv(fd, &answer, 1, 0) == 1 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        return ForeignSend::Unavailable;
    switch (WEXITSTATUS(status)) {
    case 0:
        return ForeignSend::Answered;
    case 1:
        return ForeignSend::NotAnswered;
    case 2:
        return ForeignSend::NotConnected;
    default:
        return ForeignSend::Unavailable;
    }
}

} // namespace kelvane_test
