// MZTKelvaneDialog: reads one dialog request from standard input, shows the
// dialog, writes one answer to standard output and ends. Standard output
// carries the answer and nothing else: the descriptor is set aside at once
// and 1 and 2 point at /dev/null, so that nothing GTK, WebKit or their helper
// processes print can reach the caller (or the screen). Messages of the
// libraries go to our log when logging is on.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "common.h"
#include "kelvane/log.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"

namespace {

using namespace kelvane::dialog;
using enum kelvane::Status;
using qo::platform::UniqueFd;

GLogWriterOutput logWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (!isLogEnabled())
        return G_LOG_WRITER_HANDLED;
    const char* message = "";
    const char* domain = "";
    for (gsize i = 0; i < count; ++i) {
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = static_cast<const char*>(fields[i].value);
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char*>(fields[i].value);
    }
    std::string line = std::string(domain) + ": " + message;
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        logError("library", line.c_str());
    else if (level & G_LOG_LEVEL_WARNING)
        logWarning("library", line.c_str());
    return G_LOG_WRITER_HANDLED;
}

bool readRequest(kelvane::SecretBuffer& input) {
    char chunk[16384];
    while (true) {
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            qo::platform::wipeSecret(chunk, sizeof chunk);
            return false;
        }
        if (n == 0)
            break;
        input.append(chunk, static_cast<std::size_t>(n));
        if (input.size() > kMaxMessageBytes) {
            qo::platform::wipeSecret(chunk, sizeof chunk);
            return false;
        }
    }
    qo::platform::wipeSecret(chunk, sizeof chunk);
    return true;
}

DialogAnswer runDialog(const DialogRequest& request, int language) {
    using namespace kelvane::dialog::program;
    switch (request.kind) {
    case DialogKind::SelectOne:
    case DialogKind::SelectMany:
        return runSelection(request, language);
    case DialogKind::ShowCertificate:
        return runShowCertificate(request, language);
    case DialogKind::PinPad:
        return runPinPad(request, language);
    case DialogKind::Password:
        return runPassword(request, language);
    case DialogKind::ConfirmCode:
        return runConfirmCode(request, language);
    case DialogKind::OpenFile:
    case DialogKind::SaveFile:
    case DialogKind::SelectFolder:
        return runFileDialog(request, language);
    case DialogKind::Message:
        return runMessage(request, language);
    case DialogKind::OriginConsent:
        return runOriginConsent(request, language);
    case DialogKind::RootConfirm:
        return runRootConfirm(request, language);
    case DialogKind::CertConfig:
        return runCertConfig(request, language);
    }
    return answerFor(request.kind, Outcome::Failed);
}

} // namespace

int main() {
    // A dialog never outlives the program that asked for it: when the
    // gateway ends (a stop, a crash), the question it waited for is moot.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 1;
    std::signal(SIGPIPE, SIG_IGN);
    UniqueFd answerFd(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!answerFd.valid())
        return 1;
    {
        UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null.valid()) {
            dup2(null.get(), STDOUT_FILENO);
            dup2(null.get(), STDERR_FILENO);
        }
    }
    setLog("MZTKelvaneDialog");
    g_log_set_writer_func(logWriter, nullptr, nullptr);
    g_set_prgname("MZTKelvaneDialog");

    DialogAnswer answer;
    {
        kelvane::SecretBuffer input;
        DialogRequest request;
        std::string error;
        int status =
            readRequest(input) ? decodeRequest(input.str(), request, &error) : kStatusBadArgument;
        if (status != kStatusOk) {
            // A request that names no kind is answered as a message box's.
            DialogKind kind = DialogKind::Message;
            (void)peekRequestKind(input.str(), &kind);
            logError("request refused:", error.c_str());
            answer = answerFor(kind, Outcome::Failed);
            answer.status = kStatusBadArgument;
        } else {
            // No accessibility bus is needed, and looking for one prints.
            setenv("NO_AT_BRIDGE", "1", 0);
            if (!gtk_init_check(nullptr, nullptr)) {
                logError("no display for the dialog", "");
                answer = answerFor(request.kind, Outcome::Failed);
            } else {
                program::installStyles();
                answer = runDialog(request, effectiveLanguage(request.language));
            }
        }
    }

    kelvane::SecretBuffer out;
    // Without an answer written, the caller counts the dialog as failed.
    bool written = false;
    if (encodeAnswer(answer, out) == kStatusOk) {
        out.append("\n", 1);
        written = qo::platform::writeAll(answerFd.get(), out.data(), out.size());
    }
    answerFd.reset();
    // The answer is out: now nothing may keep the PIN, password or code.
    out.wipe();
    answer.password.wipe();
    program::runWipers();
    return written ? 0 : 1;
}
