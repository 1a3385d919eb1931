// The ini reader behind QoLog's settings file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "kelvane/qolog.h"
#include "platform/unique_fd.h"

namespace {

// A section header is read in pieces of at most 255 characters, so a longer header line is split
// and its rest is tested as a line of its own.
enum : int { HEADER_LINE_CAPACITY = 256 };

class IniFile {
public:
    // The descriptor is opened read-only and close-on-exec. It passes to the stream only when
    // fdopen succeeds; otherwise UniqueFd closes it on return and isOpen stays false.
    explicit IniFile(const char* path) {
        qo::platform::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return;
        file_ = fdopen(fd.get(), "r");
        if (file_ != nullptr)
            (void)fd.release(); // the stream closes it
    }
    ~IniFile() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    bool isOpen() const { return file_ != nullptr; }
    // Reads at most capacity - 1 characters; the rest of a longer line comes
    // with the next call.
    bool readLine(char* buffer, int capacity) {
        return std::fgets(buffer, capacity, file_) != nullptr;
    }

private:
    FILE* file_ = nullptr;
};

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A section header: optional white space, "[", the name with optional white
// space around it, "]", optional white space. Gives the name when it is one.
bool parseSectionHeader(const char* line, std::string* name) {
    const char* p = line;
    while (isBlank(*p))
        ++p;
    if (*p != '[')
        return false;
    ++p;
    // The first "]" ends the name, and anything but white space after it rejects the line. For
    // example "  [ Log ] \n" gives "Log", because isspace counts the newline, while "[a]b]" is no
    // header.
    const char* close = std::strchr(p, ']');
    if (close == nullptr)
        return false;
    for (const char* rest = close + 1; *rest != '\0'; ++rest) {
        if (!isBlank(*rest))
            return false;
    }
    const char* begin = p;
    const char* end = close;
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
    name->assign(begin, end);
    return true;
}

// Trailing CR and LF are dropped. If the first non-blank character is a quote that appears again
// later, the text between it and its last occurrence is returned, so ` "a b" ;x` gives `a b`.
// Otherwise the value comes back unchanged, leading blanks included, so ` 5` stays " 5".
std::string extractValue(const char* afterEquals) {
    std::string value = afterEquals;
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.pop_back();
    std::size_t first = 0;
    while (first < value.size() && isBlank(value[first]))
        ++first;
    if (first < value.size() && (value[first] == '"' || value[first] == '\'')) {
        std::size_t last = value.rfind(value[first]);
        if (last != first)
            return value.substr(first + 1, last - first - 1);
    }
    return value;
}

} // namespace

int QoLogReadIniValue(const char* section, const char* key, char* out, int capacity,
                      const char* path) {
    // Below two bytes a line read could never advance through the file.
    if (section == nullptr || key == nullptr || out == nullptr || path == nullptr || capacity < 2)
        return QOLOG_INI_NO_KEY;
    // `out` is emptied before the file is touched, so every failure after this leaves an empty
    // text.
    out[0] = '\0';

    IniFile file(path);
    if (!file.isOpen())
        return QOLOG_INI_NO_FILE;

    char header[HEADER_LINE_CAPACITY];
    std::string name;
    bool inSection = false;
    // The section name is matched case-insensitively, and only the first matching header is used.
    while (file.readLine(header, sizeof header)) {
        if (parseSectionHeader(header, &name) && strcasecmp(name.c_str(), section) == 0) {
            inSection = true;
            break;
        }
    }
    if (!inSection)
        return QOLOG_INI_NO_SECTION;

    // A key line longer than capacity - 1 characters is split, and each piece is parsed as a
    // separate line.
    std::vector<char> line(static_cast<std::size_t>(capacity));
    const std::size_t keyLength = std::strlen(key);
    while (file.readLine(line.data(), capacity)) {
        // The next header ends the section, and the result is QOLOG_INI_NO_KEY.
        if (parseSectionHeader(line.data(), &name))
            break;
        // Only a ';' in the first column marks a comment.
        if (line[0] == ';')
            continue;
        const char* equals = std::strchr(line.data(), '=');
        if (equals == nullptr)
            continue;
        // The name is all the text before the first "=", untrimmed. So "level = 3" does not match
        // the key "level", while "LEVEL=3" does.
        std::size_t nameLength = static_cast<std::size_t>(equals - line.data());
        if (nameLength != keyLength || strncasecmp(line.data(), key, keyLength) != 0)
            continue;
        std::string value = extractValue(equals + 1);
        if (value.size() > static_cast<std::size_t>(capacity) - 1)
            return QOLOG_INI_TOO_LONG;
        std::memcpy(out, value.c_str(), value.size() + 1);
        return QOLOG_INI_OK;
    }
    return QOLOG_INI_NO_KEY;
}
