// A large file through the streamed cipher of the crypto layers
// (qoxCAPICipherStream, AES-256-CBC), encrypted and decrypted, next to
// `openssl enc -aes-256-cbc` on the same file with the same key and IV in
// the same run. The maximum resident set size after a 1 MiB warm-up and
// after the large file shows that the memory the stream needs does not
// grow with the file.
//
// Usage: cipher_stream_bench [<MiB>]   (default 512; the file is made in
// $TMPDIR, or /tmp, and removed at the end)
// Output: one line per direction with the throughput of both and their
// ratio, then the maximum resident set size before and after streaming.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "qocapi/encryption.h"

extern char** environ;

namespace {

// The folder of the run and its files: removed on every way out, as they
// are large.
std::string folder;
const char* const kFiles[] = {"plain", "ours", "theirs", "warm"};

std::string inFolder(const char* name) {
    return folder + "/" + name;
}

void removeFolder() {
    if (folder.empty())
        return;
    for (const char* name : kFiles)
        ::unlink(inFolder(name).c_str());
    ::rmdir(folder.c_str());
    folder.clear();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "cipher_stream_bench: %s\n", what.c_str());
    removeFolder();
    std::exit(1);
}

long maxResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string hex(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

int openOrDie(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        die("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

// Pieces of the helpers that make and compare files: small, so that the
// high-water mark of the resident set is the stream's and not theirs.
constexpr std::size_t kPiece = 64 << 10;

// A file of `bytes` pseudo-random bytes (cheap to make, no compression
// anywhere to flatter either side).
void makeFile(const std::string& path, std::size_t bytes) {
    const int fd = openOrDie(path, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<std::uint64_t> piece(kPiece / sizeof(std::uint64_t));
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t left = bytes; left > 0;) {
        for (std::uint64_t& word : piece) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const std::size_t length = left < kPiece ? left : kPiece;
        if (::write(fd, piece.data(), length) != static_cast<ssize_t>(length))
            die("cannot write the test file");
        left -= length;
    }
    ::close(fd);
}

// Up to `length` bytes, fewer only at the end of the file.
std::size_t readFull(int fd, char* buffer, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, buffer + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("cannot read back a file");
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool sameFiles(const std::string& a, const std::string& b) {
    const int fa = openOrDie(a, O_RDONLY);
    const int fb = openOrDie(b, O_RDONLY);
    std::vector<char> x(kPiece), y(kPiece);
    bool same = true;
    for (std::size_t n = 1; same && n > 0;) {
        n = readFull(fa, x.data(), x.size());
        same = readFull(fb, y.data(), y.size()) == n && std::memcmp(x.data(), y.data(), n) == 0;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// Seconds qoxCAPICipherStream takes from one file to the other.
double timeStream(QoHandle* key, bool encrypt, const std::string& from, const std::string& to) {
    const int in = openOrDie(from, O_RDONLY);
    const int out = openOrDie(to, O_WRONLY | O_CREAT | O_TRUNC);
    const auto start = std::chrono::steady_clock::now();
    const int status = qoxCAPICipherStream(key, encrypt, in, out);
    const double seconds = secondsSince(start);
    ::close(in);
    ::close(out);
    if (status != 0)
        die("qoxCAPICipherStream failed with " + std::to_string(status));
    return seconds;
}

// Seconds `openssl enc` takes for the same work, its start included.
double timeOpenssl(const std::string& keyHex, const std::string& ivHex, bool encrypt,
                   const std::string& from, const std::string& to) {
    std::vector<std::string> args = {"openssl", "enc", "-aes-256-cbc", "-K",   keyHex, "-iv",
                                     ivHex,     "-in", from,           "-out", to};
    if (!encrypt)
        args.push_back("-d");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0)
        die("cannot run openssl");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("openssl enc failed");
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    if (argc > 2 || mib <= 0)
        die("usage: cipher_stream_bench [<MiB>]");
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cipher_stream_bench.XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        die("cannot make a folder in TMPDIR");
    folder = dir;
    const std::string plain = inFolder("plain");
    const std::string ours = inFolder("ours");
    const std::string theirs = inFolder("theirs");
    makeFile(plain, bytes);

    unsigned char key[32];
    unsigned char iv[16];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(iv, sizeof iv) != 1)
        die("RAND_bytes failed");
    QoHandle* handle = nullptr;
    if (QoXCAPI_CreateKey(QO_SYMMETRIC_AES256, key, sizeof key, iv, sizeof iv, QO_KDF_MODE_CBC,
                          &handle) != 0 ||
        QoXCAPI_SetIV(handle, nullptr) != 0)
        die("cannot make the key");
    const std::string keyHex = hex(key, sizeof key);
    const std::string ivHex = hex(iv, sizeof iv);

    // A first small file brings in the code and the buffers any stream
    // needs: what grows after it grows with the size.
    const std::string warm = inFolder("warm");
    makeFile(warm, 1 << 20);
    timeStream(handle, true, warm, ours);
    timeStream(handle, false, ours, theirs);
    if (!sameFiles(warm, theirs))
        die("the round trip changed the small file");
    const long residentBefore = maxResidentKiB();
    const double ourEncrypt = timeStream(handle, true, plain, ours);
    const double theirEncrypt = timeOpenssl(keyHex, ivHex, true, plain, theirs);
    if (!sameFiles(ours, theirs))
        die("the cipher texts differ");
    ::unlink(theirs.c_str());
    const double ourDecrypt = timeStream(handle, false, ours, theirs);
    const long residentAfter = maxResidentKiB();
    if (!sameFiles(plain, theirs))
        die("the round trip changed the file");
    ::unlink(theirs.c_str());
    const double theirDecrypt = timeOpenssl(keyHex, ivHex, false, ours, theirs);

    const double size = static_cast<double>(mib);
    std::printf("file %ld MiB, AES-256-CBC, chunk %zu bytes\n", mib, QO_CIPHER_FILE_CHUNK);
    std::printf("encrypt: stream %.1f MiB/s (%.2f s), openssl enc %.1f MiB/s (%.2f s), "
                "time ratio stream/openssl %.2f\n",
                size / ourEncrypt, ourEncrypt, size / theirEncrypt, theirEncrypt,
                ourEncrypt / theirEncrypt);
    std::printf("decrypt: stream %.1f MiB/s (%.2f s), openssl enc %.1f MiB/s (%.2f s), "
                "time ratio stream/openssl %.2f\n",
                size / ourDecrypt, ourDecrypt, size / theirDecrypt, theirDecrypt,
                ourDecrypt / theirDecrypt);
    std::printf("max resident set: %ld KiB after a 1 MiB warm-up, %ld KiB after %ld MiB each way "
                "(%+ld KiB)\n",
                residentBefore, residentAfter, mib, residentAfter - residentBefore);

    qoxCAPIReleaseHandle(handle);
    OPENSSL_cleanse(key, sizeof key);
    removeFolder();
    return 0;
}
