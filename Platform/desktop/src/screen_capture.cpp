// The whole screen into a PNG file: XGetImage of the root window, converted
// to 8-bit RGB, written with libpng into a file created new for it.
#include "platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/unique_fd.h"
#include "x11_error_trap.h"

namespace qo::platform {

namespace {

// More captures of one second than anyone takes; the rest are refused.
constexpr int kMaxSameName = 1000;

// Deleter for DisplayPtr, so every return path of readScreen and screenCaptureAvailable closes its
// connection.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Deleter for the XImage in readScreen, so the image is freed on each early return as well as at
// the end.
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

// Where one colour channel sits in a pixel value, and its largest value.
struct Channel {
    int shift = 0;
    unsigned long max = 0;

    // Shifts the mask right until its lowest set bit reaches bit 0: mask 0xFF0000 gives shift 16
    // and max 0xFF. A zero mask leaves max at 0, which readScreen takes as a screen that is not
    // true-colour.
    explicit Channel(unsigned long mask) {
        if (mask == 0)
            return;
        while ((mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        max = mask;
    }
    std::uint8_t of(unsigned long pixel) const {
        // Scales the channel to 0..255: with a 5-bit channel (max 31), a value of 16 gives 16 *
        // 255 / 31 = 131. Callers must ensure max is not 0.
        return static_cast<std::uint8_t>(((pixel >> shift) & max) * 255 / max);
    }
};

// `error` is optional; with null, failures are only signalled by the return value.
void setError(std::string* error, const std::string& text) {
    if (error != nullptr)
        *error = text;
}

// The screen as rows of 8-bit RGB; false with `error` set when the server
// gave no image or one without colour masks (not a true-colour screen).
bool readScreen(std::vector<std::uint8_t>& rgb, int& width, int& height, std::string* error) {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (display == nullptr) {
        setError(error, "cannot open the X display");
        return false;
    }
    desktop::XErrorTrap trap(display.get());
    const int screen = DefaultScreen(display.get());
    width = DisplayWidth(display.get(), screen);
    height = DisplayHeight(display.get(), screen);
    std::unique_ptr<XImage, ImageDestroyer> image(
        XGetImage(display.get(), RootWindow(display.get(), screen), 0, 0,
                  static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap));
    if (image == nullptr) {
        setError(error, "the X server gave no image of the screen");
        return false;
    }
    const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
    if (red.max == 0 || green.max == 0 || blue.max == 0) {
        setError(error, "the screen is not a true-colour screen");
        return false;
    }
    // Three bytes per pixel with no padding between rows, the same stride that writePng reads.
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    // The common case read directly; anything else through Xlib's reader.
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    std::uint8_t* out = rgb.data();
    for (int y = 0; y < height; ++y) {
        // Rows are `bytes_per_line` apart, which may be more than width times the pixel size.
        const char* line = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < width; ++x) {
            unsigned long pixel;
            if (direct) {
                std::uint32_t value;
                // memcpy avoids an unaligned read. Because the image and host byte orders are both
                // little-endian, the value equals the pixel.
                std::memcpy(&value, line + static_cast<std::ptrdiff_t>(x) * 4, sizeof value);
                pixel = value;
            } else {
                pixel = XGetPixel(image.get(), x, y);
            }
            *out++ = red.of(pixel);
            *out++ = green.of(pixel);
            *out++ = blue.of(pixel);
        }
    }
    return true;
}

// Filled by onPngError before it jumps out of libpng; a fixed buffer needs no cleanup after the
// jump.
struct PngFailure {
    char text[160] = {};
};

// Never returns: it copies the message, then longjmps to the setjmp in writePng.
void onPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->text, sizeof failure->text, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped, so they do not fail the write.
void onPngWarning(png_structp, png_const_charp) {}

// Writes the image; false with `failure` set when libpng or the file failed.
bool writePng(std::FILE* file, const std::vector<std::uint8_t>& rgb, int width, int height,
              PngFailure& failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError, onPngWarning);
    if (png == nullptr) {
        std::snprintf(failure.text, sizeof failure.text, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Reached a second time, with a nonzero result, when onPngError jumps back; both structs are
    // then freed and false is returned.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < height; ++y)
        png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A new file for the capture: the name of `when`, numbered when taken.
UniqueFd createCaptureFile(const std::string& folder, const std::tm* when, std::string& path,
                           std::string* error) {
    // The name always ends in ".png"; the stem keeps everything before those four characters.
    const std::string name = screenCaptureFileName(when);
    const std::string stem = folder + "/" + name.substr(0, name.size() - 4);
    // The first try is the plain name, then " (2)", " (3)" and so on, up to kMaxSameName tries.
    for (int number = 1; number <= kMaxSameName; ++number) {
        path = number == 1 ? stem + ".png" : stem + " (" + std::to_string(number) + ").png";
        // O_EXCL also refuses a link planted at the name, dangling or not.
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd)
            return fd;
        // Only a name that is taken moves on to the next number; any other error ends the search.
        if (errno != EEXIST) {
            setError(error, "cannot create " + path + ": " + std::strerror(errno));
            return UniqueFd();
        }
    }
    setError(error, "too many captures named " + stem + ".png");
    return UniqueFd();
}

} // namespace

// Needs a non-empty DISPLAY that actually opens; the test connection is closed again at once.
bool screenCaptureAvailable() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0')
        return false;
    DisplayPtr display(XOpenDisplay(name));
    return display != nullptr;
}

// tm counts years from 1900 and months from 0, so tm_mon 0 is printed as "01". A null time gives a
// fixed name.
std::string screenCaptureFileName(const std::tm* localTime) {
    if (localTime == nullptr)
        return "MZTKelvane  Unknow time.png";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d %02d-%02d-%02d", localTime->tm_year + 1900,
                  localTime->tm_mon + 1, localTime->tm_mday, localTime->tm_hour, localTime->tm_min,
                  localTime->tm_sec);
    return std::string("MZTKelvane  ") + stamp + ".png";
}

// The screen is read before any file exists, so a failed read leaves nothing on disk.
std::string captureScreenToFolder(const std::string& folder, std::string* error) {
    std::vector<std::uint8_t> rgb;
    int width = 0;
    int height = 0;
    if (!readScreen(rgb, width, height, error))
        return std::string();

    std::tm local{};
    const std::time_t now = std::time(nullptr);
    // If the clock or localtime_r fails, `when` is null and the file gets the fallback name.
    const std::tm* when =
        now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) ? &local : nullptr;
    std::string path;
    UniqueFd fd = createCaptureFile(folder, when, path, error);
    if (!fd)
        return std::string();

    std::FILE* file = fdopen(fd.get(), "wb");
    if (file == nullptr) {
        setError(error, "cannot write " + path + ": " + std::strerror(errno));
        // The file created empty for this capture is removed.
        unlink(path.c_str());
        return std::string();
    }
    (void)fd.release(); // the stream owns it now
    PngFailure failure;
    bool written = writePng(file, rgb, width, height, failure);
    int savedErrno = 0;
    // The data is flushed to the stream and then to disk, so a full disk is reported here instead
    // of going unnoticed.
    if (written && (std::fflush(file) != 0 || fsync(fileno(file)) != 0)) {
        savedErrno = errno;
        written = false;
    }
    // fclose always runs to release the stream, but its errno is kept only when nothing failed
    // earlier.
    if (std::fclose(file) != 0 && written) {
        savedErrno = errno;
        written = false;
    }
    if (!written) {
        // A system error takes precedence, then libpng's message, then a generic text.
        std::string reason = savedErrno != 0           ? std::strerror(savedErrno)
                             : failure.text[0] != '\0' ? failure.text
                                                       : "write failed";
        setError(error, "cannot write " + path + ": " + reason);
        // A failed write removes the partial file, so no broken PNG stays in the folder.
        unlink(path.c_str());
        return std::string();
    }
    return path;
}

} // namespace qo::platform
