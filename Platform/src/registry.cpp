/*
 * Keeps two hives, one for the user and one for the machine, each a text file of keys and typed
 * values in the format described below. Reads go through readHive, which parses the file and
 * shares the parsed result in a cache tied to the file's state. Writes go through modifyHive,
 * which takes an exclusive flock on a lock file, loads a private copy, applies a change and
 * rewrites the file only when the change asks for it. The public reg functions normalize the key
 * and pick a store; Hive::ClassesRoot works on "Software\Classes" in both stores, reading the
 * user's over the machine's and writing to the user's.
 */
#include "platform/registry.h"

#include "folders_internal.h"
#include "platform/atomic_file.h"
#include "platform/digits.h"
#include "platform/file_state.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// File format, one record per line, fields separated by one space:
//   MZTKelvane registry 1
//   K :<key path>
//   V :<value name> S :<text>
//   V :<value name> D <decimal>
//   V :<value name> B :<hex bytes>
// Every escaped field starts with ":" (so an empty text is ":") and carries
// bytes below 0x21, 0x7F and "%" as "%XX". Keys appear in insertion order with
// all their ancestors; a value line belongs to the key line above it.

namespace qo::platform {

// Each factory sets the type and only the matching payload field; the other fields keep their
// defaults.
RegValue RegValue::string(std::string s) {
    RegValue v;
    v.type = Type::String;
    v.text = std::move(s);
    return v;
}

RegValue RegValue::dword(std::uint32_t n) {
    RegValue v;
    v.type = Type::Dword;
    v.number = n;
    return v;
}

RegValue RegValue::binary(std::vector<std::uint8_t> b) {
    RegValue v;
    v.type = Type::Binary;
    v.bytes = std::move(b);
    return v;
}

namespace {

constexpr const char* kHeader = "MZTKelvane registry 1";
constexpr const char* kClassesPrefix = "Software\\Classes";
// Applied to both the size fstat reports and the bytes actually read, since the file may grow
// while it is being read.
constexpr off_t kMaxHiveBytes = 16 * 1024 * 1024;

enum class Store { User, Machine };

struct Entry {
    std::string name;
    RegValue value;
};

// A hive holds at most one Key per path, compared without case, and the stored path keeps the
// spelling it was first written with.
struct Key {
    std::string path; // normalized, as first written
    std::vector<Entry> values;
};

struct HiveData {
    std::vector<Key> keys;
};

// Compares lengths first so that a prefix never matches, then compares the bytes without case.
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "\a\\b\" -> "a\b": empty components are not names.
std::string normalizeKey(const std::string& key) {
    // The loop also runs at pos == size so that the last component is handled; an empty or
    // all-backslash key becomes "", the root.
    std::string out;
    std::size_t pos = 0;
    while (pos <= key.size()) {
        std::size_t sep = key.find('\\', pos);
        if (sep == std::string::npos)
            sep = key.size();
        if (sep > pos) {
            if (!out.empty())
                out += '\\';
            out.append(key, pos, sep - pos);
        }
        pos = sep + 1;
    }
    return out;
}

// "a\b\c" gives "a\b", and a top-level "a" gives "", the root.
std::string parentOf(const std::string& path) {
    std::size_t sep = path.rfind('\\');
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// True when `path` lies strictly below `parent` ("" is the root).
bool isBelow(const std::string& path, const std::string& parent) {
    // The separator check keeps "ab" from counting as below "a"; "a\b" is below "a", and "A\b" is
    // too, because the prefix compare ignores case.
    if (parent.empty())
        return !path.empty();
    return path.size() > parent.size() && path[parent.size()] == '\\' &&
           strncasecmp(path.data(), parent.data(), parent.size()) == 0;
}

Key* findKey(HiveData& data, const std::string& path) {
    for (Key& k : data.keys)
        if (sameText(k.path, path))
            return &k;
    return nullptr;
}

const Key* findKey(const HiveData& data, const std::string& path) {
    for (const Key& k : data.keys)
        if (sameText(k.path, path))
            return &k;
    return nullptr;
}

// The root "" always exists, even in a hive with no key records at all.
bool keyExists(const HiveData& data, const std::string& path) {
    if (path.empty())
        return true;
    for (const Key& k : data.keys)
        if (sameText(k.path, path))
            return true;
    return false;
}

// Recurses first so that every ancestor, down to a record for the root "", is appended before the
// key itself, which keeps parents ahead of children in the vector.
Key& ensureKey(HiveData& data, const std::string& path, bool* changed) {
    if (Key* k = findKey(data, path))
        return *k;
    if (!path.empty())
        ensureKey(data, parentOf(path), changed);
    // push_back may move the vector, so any Key reference or pointer taken earlier becomes
    // invalid; callers use only the returned reference.
    data.keys.push_back(Key{path, {}});
    *changed = true;
    return data.keys.back();
}

Entry* findValue(Key& key, const std::string& name) {
    for (Entry& e : key.values)
        if (sameText(e.name, name))
            return &e;
    return nullptr;
}

const Entry* findValue(const Key& key, const std::string& name) {
    for (const Entry& e : key.values)
        if (sameText(e.name, name))
            return &e;
    return nullptr;
}

// ---- Text form ----------------------------------------------------------

const char kHex[] = "0123456789abcdef";

// For example, "a b%" becomes ":a%20b%25"; since spaces are always escaped, a field never contains
// the separator, and the leading ":" keeps an empty text from becoming an empty field.
std::string escapeField(const std::string& text) {
    std::string out = ":";
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescapeField(const std::string& field, std::string* out) {
    if (field.empty() || field[0] != ':')
        return false;
    out->clear();
    for (std::size_t i = 1; i < field.size(); ++i) {
        char c = field[i];
        if (c != '%') {
            out->push_back(c);
            continue;
        }
        // A "%" needs two hex digits after it, so a cut escape such as ":%2" is rejected.
        int hi = i + 1 < field.size() ? hexDigitValue(field[i + 1]) : -1;
        int lo = i + 2 < field.size() ? hexDigitValue(field[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

// Two lowercase hex digits per byte; {0x01, 0xab} becomes ":01ab" and no bytes become ":".
std::string encodeBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out = ":";
    for (std::uint8_t b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// An odd digit count is rejected before the loop, so field[i + 1] is always within the string.
bool decodeBytes(const std::string& field, std::vector<std::uint8_t>* out) {
    if (field.empty() || field[0] != ':' || (field.size() - 1) % 2 != 0)
        return false;
    out->clear();
    for (std::size_t i = 1; i < field.size(); i += 2) {
        int hi = hexDigitValue(field[i]);
        int lo = hexDigitValue(field[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// At most 10 digits fit in 64 bits without overflow; the range check then rejects values such as
// "4294967296". Leading zeros are accepted.
bool parseDword(const std::string& field, std::uint32_t* out) {
    if (field.empty() || field.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Always yields at least one field, so f[0] is safe; doubled or trailing spaces produce empty
// fields, so "K  :a" has three and is rejected.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while (pos <= line.size()) {
        std::size_t sp = line.find(' ', pos);
        if (sp == std::string::npos)
            sp = line.size();
        fields.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return fields;
}

RegStatus parseHive(const std::string& text, HiveData* out) {
    out->keys.clear();
    if (text.empty())
        return RegStatus::Ok;
    // Our writer ends every record with a line end; anything else is a cut
    // or foreign file.
    if (text.back() != '\n')
        return RegStatus::BadData;
    // Because the text ends with a line end, find never returns npos inside this loop.
    std::size_t pos = 0;
    bool first = true;
    Key* current = nullptr;
    bool changed = false;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            if (line != kHeader)
                return RegStatus::BadData;
            first = false;
            continue;
        }
        // Blank lines are skipped; every other line must be a K or V record.
        if (line.empty())
            continue;
        std::vector<std::string> f = splitFields(line);
        if (f[0] == "K" && f.size() == 2) {
            std::string path;
            if (!unescapeField(f[1], &path))
                return RegStatus::BadData;
            // A repeated K line reselects the existing key, and ancestors missing from the file
            // are created; `changed` only satisfies ensureKey's signature. The pointer stays valid
            // because V lines never add keys.
            current = &ensureKey(*out, normalizeKey(path), &changed);
        } else if (f[0] == "V" && f.size() == 4 && current != nullptr) {
            // A V line before any K line has no current key and falls through to BadData.
            Entry entry;
            if (!unescapeField(f[1], &entry.name))
                return RegStatus::BadData;
            bool ok = false;
            if (f[2] == "S") {
                entry.value.type = RegValue::Type::String;
                ok = unescapeField(f[3], &entry.value.text);
            } else if (f[2] == "D") {
                entry.value.type = RegValue::Type::Dword;
                ok = parseDword(f[3], &entry.value.number);
            } else if (f[2] == "B") {
                entry.value.type = RegValue::Type::Binary;
                ok = decodeBytes(f[3], &entry.value.bytes);
            }
            if (!ok)
                return RegStatus::BadData;
            // A value name repeated under one key keeps the last line's value, matched without
            // case.
            if (Entry* existing = findValue(*current, entry.name))
                *existing = std::move(entry);
            else
                current->values.push_back(std::move(entry));
        } else {
            return RegStatus::BadData;
        }
    }
    return RegStatus::Ok;
}

// Writes keys in vector order, so parents come before children as ensureKey placed them; dwords go
// out in decimal.
std::string serializeHive(const HiveData& data) {
    std::string out = kHeader;
    out += '\n';
    for (const Key& k : data.keys) {
        out += "K " + escapeField(k.path) + "\n";
        for (const Entry& e : k.values) {
            out += "V " + escapeField(e.name) + " ";
            switch (e.value.type) {
            case RegValue::Type::String:
                out += "S " + escapeField(e.value.text);
                break;
            case RegValue::Type::Dword:
                out += "D " + std::to_string(e.value.number);
                break;
            case RegValue::Type::Binary:
                out += "B " + encodeBytes(e.value.bytes);
                break;
            }
            out += '\n';
        }
    }
    return out;
}

// ---- Files ----------------------------------------------------------------

RegStatus statusFromErrno(int err) {
    // Any other error, unknown ones included, reads as IoError.
    return (err == EACCES || err == EPERM || err == EROFS) ? RegStatus::AccessDenied
                                                           : RegStatus::IoError;
}

std::string storeFolderPath(Store store) {
    return store == Store::User ? detail::configFolderPath() : machineFolder();
}

std::string storeFilePath(Store store) {
    return storeFolderPath(store) + "/registry";
}

// Every setting read parses its hive file again, and some (the code page of
// each converted string) are read on every request. A parsed hive is kept
// per file while the file's state is unchanged (writers replace the file by
// renaming a new one over it) and settled.
class ParsedHiveCache {
public:
    // Returns the same function-local object on every call; its mutex guards the entry list across
    // threads.
    static ParsedHiveCache& instance() {
        // A static object, not one left on the heap: this code also runs in
        // every session's adapter copy, and unloading a copy must free what
        // the copy cached, or each session leaves its parsed hives behind.
        static ParsedHiveCache cache;
        return cache;
    }

    // Readers share the parsed hive: a hit copies a pointer, not the keys.
    std::shared_ptr<const HiveData> find(const std::string& path, const struct stat& st) {
        // A hit needs the same path and the same FileState as the one recorded; any other state
        // misses, even for a cached path.
        std::lock_guard<std::mutex> guard(lock_);
        for (const Entry& entry : entries_) {
            if (entry.path == path && entry.state == FileState::of(st))
                return entry.data;
        }
        return nullptr;
    }

    void remember(const std::string& path, const struct stat& st,
                  const std::shared_ptr<const HiveData>& data) {
        const FileState state = FileState::of(st);
        // States that settled() rejects are not cached; the caller still gets the parsed data.
        if (!settled(state))
            return;
        std::lock_guard<std::mutex> guard(lock_);
        for (Entry& entry : entries_) {
            if (entry.path == path) {
                entry.state = state;
                entry.data = data;
                return;
            }
        }
        // A path already present is updated in place; otherwise the oldest entry is dropped at the
        // limit.
        if (entries_.size() >= kMaxEntries)
            entries_.erase(entries_.begin());
        entries_.push_back(Entry{path, state, data});
    }

private:
    struct Entry {
        std::string path;
        FileState state;
        std::shared_ptr<const HiveData> data;
    };

    // The user's hive and the machine's; a process that switches folders
    // (tests do) drops the oldest.
    static constexpr std::size_t kMaxEntries = 4;
    std::mutex lock_;
    std::vector<Entry> entries_;
};

// The parsed hive of `store`, shared with the cache while its file is
// unchanged; an empty hive when there is no file yet.
RegStatus readHive(Store store, std::shared_ptr<const HiveData>& out) {
    // Each successful return leaves `out` non-null; the data behind it is const and shared, so
    // callers must copy it to change it (loadHive does).
    out.reset();
    const std::string path = storeFilePath(store);
    // Most reads find the file as it was: its state alone answers, without
    // opening it. lstat, like O_NOFOLLOW below, never follows a link.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        out = ParsedHiveCache::instance().find(path, st);
        if (out)
            return RegStatus::Ok;
    }
    // Opened even after a cache hit was possible: the file may have been replaced between lstat
    // and open, so the state is taken again from the opened descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            out = std::make_shared<const HiveData>(); // no file yet: an empty hive
            return RegStatus::Ok;
        }
        // O_NOFOLLOW makes a symbolic link at the hive path fail with ELOOP, reported as bad data
        // rather than followed.
        return errno == ELOOP ? RegStatus::BadData : statusFromErrno(errno);
    }
    if (fstat(fd.get(), &st) != 0)
        return RegStatus::IoError;
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxHiveBytes)
        return RegStatus::BadData;
    // The second lookup uses the state of the file actually opened, which also covers the case
    // where lstat failed or missed.
    out = ParsedHiveCache::instance().find(path, st);
    if (out)
        return RegStatus::Ok;
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return RegStatus::IoError;
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxHiveBytes))
            return RegStatus::BadData;
    }
    fd.reset();
    auto parsed = std::make_shared<HiveData>();
    const RegStatus status = parseHive(text, parsed.get());
    if (status != RegStatus::Ok)
        return status;
    out = parsed;
    // The cache records the fstat state of the descriptor that was read, so the cached data and
    // its recorded state describe the same file.
    ParsedHiveCache::instance().remember(path, st, out);
    return RegStatus::Ok;
}

// A copy of the hive of `store` that the caller may change.
RegStatus loadHive(Store store, HiveData* data) {
    // A deep copy of the shared hive; on failure *data stays empty.
    data->keys.clear();
    std::shared_ptr<const HiveData> shared;
    const RegStatus status = readHive(store, shared);
    if (status == RegStatus::Ok)
        *data = *shared;
    return status;
}

bool makeMachineFolder(const std::string& path) {
    // Machine state is readable by every user and writable by root only.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        // Creates each "/"-separated prefix in turn, starting after the leading "/"; "/a/b" makes
        // "/a" then "/a/b". A failed mkdir is accepted when a directory is already there.
        if (pos == path.size() || path[pos] == '/') {
            std::string prefix = path.substr(0, pos);
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                struct stat st {};
                if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return false;
            }
        }
    }
    return true;
}

// A reader sees the old or the new hive, never a part.
RegStatus storeHive(Store store, const HiveData& data) {
    // The user's hive may hold private settings; the machine's must be
    // readable by the users it configures.
    const mode_t mode = store == Store::User ? 0600 : 0644;
    // replaceFileContents returns 0 or an errno-style code, which statusFromErrno maps.
    const int error = replaceFileContents(storeFilePath(store), serializeHive(data), mode);
    return error == 0 ? RegStatus::Ok : statusFromErrno(error);
}

// Read-modify-write under the hive's lock file. `change` sets *changed when
// the hive must be written.
std::atomic<std::uint64_t> gWritesInThisProcess{0};

// gWritesInThisProcess counts every call, even ones that fail before locking or change nothing, so
// a rise in the count means a write may have happened. The lock is held from flock until lockFd is
// closed on return, after storeHive, so another process's load-change-store on the same hive can't
// fall between this one's steps; readers take no lock.
RegStatus modifyHive(Store store, const std::function<RegStatus(HiveData&, bool*)>& change) {
    // Counted whatever the outcome: a failed write may still have replaced
    // the file.
    struct CountWrite {
        ~CountWrite() { gWritesInThisProcess.fetch_add(1); }
    } countWrite;
    std::string folder;
    if (store == Store::User) {
        folder = configFolder();
        if (folder.empty())
            return RegStatus::AccessDenied;
    } else {
        folder = machineFolder();
        if (!makeMachineFolder(folder))
            return statusFromErrno(errno);
    }
    // Closing the lock file releases the lock.
    UniqueFd lockFd(detail::openPrivateFile(folder + "/registry.lock", O_RDWR | O_CREAT));
    if (!lockFd)
        return statusFromErrno(errno);
    int rc;
    do
        rc = flock(lockFd.get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    RegStatus status = rc == 0 ? RegStatus::Ok : RegStatus::IoError;
    // The change works on a private copy and may decline to write by leaving *changed false.
    if (status == RegStatus::Ok) {
        HiveData data;
        status = loadHive(store, &data);
        bool changed = false;
        if (status == RegStatus::Ok)
            status = change(data, &changed);
        if (status == RegStatus::Ok && changed)
            status = storeHive(store, data);
    }
    return status;
}

// ---- Operations on one store ----------------------------------------------

RegStatus getValue(Store store, const std::string& key, const std::string& name, RegValue& out) {
    std::shared_ptr<const HiveData> data;
    RegStatus status = readHive(store, data);
    if (status != RegStatus::Ok)
        return status;
    // A missing key and a missing value both give NotFound, and `out` is then left as it was.
    const Key* k = findKey(*data, key);
    if (k == nullptr)
        return RegStatus::NotFound;
    const Entry* e = findValue(*k, name);
    if (e == nullptr)
        return RegStatus::NotFound;
    out = e->value;
    return RegStatus::Ok;
}

// Read errors also give false, the same as an absent key.
bool exists(Store store, const std::string& key) {
    std::shared_ptr<const HiveData> data;
    return readHive(store, data) == RegStatus::Ok && keyExists(*data, key);
}

RegStatus setValue(Store store, const std::string& key, const std::string& name,
                   const RegValue& value) {
    // Marks the hive changed even when the value is identical, so every call rewrites the file.
    return modifyHive(store, [&](HiveData& data, bool* changed) {
        Key& k = ensureKey(data, key, changed);
        if (Entry* e = findValue(k, name))
            e->value = value;
        else
            k.values.push_back(Entry{name, value});
        *changed = true;
        return RegStatus::Ok;
    });
}

RegStatus deleteValue(Store store, const std::string& key, const std::string& name) {
    if (!exists(store, key))
        return RegStatus::NotFound; // nothing to do: no folder or lock is made
    // The key is looked up again under the lock, because another writer may have removed it after
    // the check above.
    return modifyHive(store, [&](HiveData& data, bool* changed) {
        Key* k = findKey(data, key);
        if (k == nullptr)
            return RegStatus::NotFound;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (sameText(it->name, name)) {
                k->values.erase(it);
                *changed = true;
                return RegStatus::Ok;
            }
        }
        return RegStatus::NotFound;
    });
}

RegStatus deleteKey(Store store, const std::string& key) {
    if (key.empty())
        return RegStatus::AccessDenied; // a hive's root is not deletable
    if (!exists(store, key))
        return RegStatus::NotFound;
    return modifyHive(store, [&](HiveData& data, bool* changed) {
        if (!keyExists(data, key))
            return RegStatus::NotFound;
        // Removes the key and every key below it, all matched without case.
        std::erase_if(data.keys,
                      [&](const Key& k) { return sameText(k.path, key) || isBelow(k.path, key); });
        *changed = true;
        return RegStatus::Ok;
    });
}

// `changed` is set only when ensureKey added a key, so creating an existing key writes nothing.
RegStatus createKey(Store store, const std::string& key) {
    return modifyHive(store, [&](HiveData& data, bool* changed) {
        ensureKey(data, key, changed);
        return RegStatus::Ok;
    });
}

bool valueExists(Store store, const std::string& key, const std::string& name) {
    RegValue ignored;
    return getValue(store, key, name, ignored) == RegStatus::Ok;
}

std::vector<std::string> listSubkeys(Store store, const std::string& key) {
    std::vector<std::string> names;
    std::shared_ptr<const HiveData> data;
    if (readHive(store, data) != RegStatus::Ok)
        return names;
    for (const Key& k : data->keys) {
        // The root record "" never passes isBelow, so it is never listed as a subkey.
        if (!isBelow(k.path, key))
            continue;
        // Only direct children are kept; under "a", the paths "a\b" and "a\b\c" give just "b". The
        // names keep their stored spelling.
        std::string rest = key.empty() ? k.path : k.path.substr(key.size() + 1);
        if (rest.find('\\') == std::string::npos)
            names.push_back(rest);
    }
    return names;
}

// Names come in insertion order; a read error or a missing key gives an empty list.
std::vector<std::string> listValues(Store store, const std::string& key) {
    std::vector<std::string> names;
    std::shared_ptr<const HiveData> data;
    if (readHive(store, data) != RegStatus::Ok)
        return names;
    if (const Key* k = findKey(*data, key))
        for (const Entry& e : k->values)
            names.push_back(e.name);
    return names;
}

// "" gives "Software\Classes", and "x" gives "Software\Classes\x".
std::string classesKey(const std::string& key) {
    return key.empty() ? std::string(kClassesPrefix) : std::string(kClassesPrefix) + "\\" + key;
}

// User names come first, and a machine name is added only when no name equal to it without case is
// already present.
void appendMissing(std::vector<std::string>& into, const std::vector<std::string>& more) {
    for (const std::string& name : more) {
        bool present = false;
        for (const std::string& have : into)
            present = present || sameText(have, name);
        if (!present)
            into.push_back(name);
    }
}

} // namespace

// When neither store has the value, the user's error wins unless it is NotFound: a bad user hive
// with no machine value gives BadData, while a missing user value and a machine IoError give
// IoError.
RegStatus regGetValue(Hive hive, const std::string& key, const std::string& name, RegValue& out) {
    const std::string k = normalizeKey(key);
    if (hive != Hive::ClassesRoot)
        return getValue(hive == Hive::CurrentUser ? Store::User : Store::Machine, k, name, out);
    // The user's classes override the machine's; a damaged user hive does
    // not hide what the machine provides.
    const std::string ck = classesKey(k);
    RegStatus user = getValue(Store::User, ck, name, out);
    if (user == RegStatus::Ok)
        return user;
    RegStatus machine = getValue(Store::Machine, ck, name, out);
    if (machine == RegStatus::Ok)
        return machine;
    return user != RegStatus::NotFound ? user : machine;
}

RegStatus regSetValue(Hive hive, const std::string& key, const std::string& name,
                      const RegValue& value) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return setValue(Store::User, k, name, value);
    case Hive::LocalMachine:
        return setValue(Store::Machine, k, name, value);
    case Hive::ClassesRoot:
        // Writes to Hive::ClassesRoot always go to the user's store.
        return setValue(Store::User, classesKey(k), name, value);
    }
    return RegStatus::IoError;
}

RegStatus regDeleteValue(Hive hive, const std::string& key, const std::string& name) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return deleteValue(Store::User, k, name);
    case Hive::LocalMachine:
        return deleteValue(Store::Machine, k, name);
    case Hive::ClassesRoot: {
        // Deletes what the merged view shows: the user's value, else the
        // machine's (which a normal user may not delete).
        const std::string ck = classesKey(k);
        if (valueExists(Store::User, ck, name))
            return deleteValue(Store::User, ck, name);
        // Reached when the user store lacks the value; for a user without write access, this may
        // return AccessDenied.
        return deleteValue(Store::Machine, ck, name);
    }
    }
    return RegStatus::IoError;
}

RegStatus regDeleteKey(Hive hive, const std::string& key) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return deleteKey(Store::User, k);
    case Hive::LocalMachine:
        return deleteKey(Store::Machine, k);
    case Hive::ClassesRoot: {
        // classesKey("") is not empty, so without this check the whole classes subtree could be
        // deleted.
        if (k.empty())
            return RegStatus::AccessDenied;
        const std::string ck = classesKey(k);
        if (exists(Store::User, ck))
            return deleteKey(Store::User, ck);
        return deleteKey(Store::Machine, ck);
    }
    }
    return RegStatus::IoError;
}

// Hive::ClassesRoot reports a key present in either store.
bool regKeyExists(Hive hive, const std::string& key) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return exists(Store::User, k);
    case Hive::LocalMachine:
        return exists(Store::Machine, k);
    case Hive::ClassesRoot:
        return exists(Store::User, classesKey(k)) || exists(Store::Machine, classesKey(k));
    }
    return false;
}

RegStatus regCreateKey(Hive hive, const std::string& key) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return createKey(Store::User, k);
    case Hive::LocalMachine:
        return createKey(Store::Machine, k);
    case Hive::ClassesRoot:
        // Like regSetValue, creation under Hive::ClassesRoot goes to the user store.
        return createKey(Store::User, classesKey(k));
    }
    return RegStatus::IoError;
}

std::vector<std::string> regListSubkeys(Hive hive, const std::string& key) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return listSubkeys(Store::User, k);
    case Hive::LocalMachine:
        return listSubkeys(Store::Machine, k);
    case Hive::ClassesRoot: {
        std::vector<std::string> names = listSubkeys(Store::User, classesKey(k));
        // Merged without case: a subkey present in both stores appears once, with the user's
        // spelling.
        appendMissing(names, listSubkeys(Store::Machine, classesKey(k)));
        return names;
    }
    }
    return {};
}

std::vector<std::string> regListValues(Hive hive, const std::string& key) {
    const std::string k = normalizeKey(key);
    switch (hive) {
    case Hive::CurrentUser:
        return listValues(Store::User, k);
    case Hive::LocalMachine:
        return listValues(Store::Machine, k);
    case Hive::ClassesRoot: {
        std::vector<std::string> names = listValues(Store::User, classesKey(k));
        appendMissing(names, listValues(Store::Machine, classesKey(k)));
        return names;
    }
    }
    return {};
}

std::uint64_t regWritesInThisProcess() {
    return gWritesInThisProcess.load();
}

// Hive::ClassesRoot and Hive::CurrentUser both give the user's file.
std::string regHivePath(Hive hive) {
    return storeFilePath(hive == Hive::LocalMachine ? Store::Machine : Store::User);
}

} // namespace qo::platform
