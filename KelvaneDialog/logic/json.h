// A small JSON tree for the dialog protocol. The protocol carries PINs and
// picture codes, so every string the tree holds is wiped when the tree goes,
// and the writer only writes into buffers that wipe themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/secret.h"

namespace kelvane::dialog::json {

class Value {
public:
    enum class Type { Null, Bool, Integer, String, Array, Object };

    Value() = default;
    ~Value();
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;
    Value(Value&&) = default;
    Value& operator=(Value&&) = default;

    static Value boolean(bool b);
    static Value integer(long long n);
    static Value string(std::string_view s);
    static Value array();
    static Value object();

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool asBool() const { return boolean_; }
    long long asInteger() const { return integer_; }
    const std::string& asString() const { return string_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<std::pair<std::string, Value>>& members() const { return members_; }

    // Arrays and objects only.
    Value& push(Value v);
    Value& set(std::string_view key, Value v);
    // Last member of that name (object only), or null.
    const Value* find(std::string_view key) const;

    std::string& mutableString() { return string_; }

private:
    Type type_ = Type::Null;
    bool boolean_ = false;
    long long integer_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> members_;
};

enum : int { kMaxDepth = 16 };

// Strict JSON: one value, whitespace around it, strings in valid UTF-8
// (\u escapes with surrogate pairs are decoded, lone surrogates refused),
// numbers integers only (the protocol has no fractions), nesting at most
// kMaxDepth. False with `error` set.
[[nodiscard]] bool parse(std::string_view text, Value& out, std::string* error);

void write(const Value& value, kelvane::SecretBuffer& out);

} // namespace kelvane::dialog::json
