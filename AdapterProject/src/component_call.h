// How one published function reaches one member of the component interface.
// A function is described by its keys (with the kind each is read as) and
// its result kind; the call itself is derived from the member's signature,
// and the description is checked against that signature when the table is
// compiled, so a key list can never drift from the member it feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelvane/secret_keys.h"
#include "kelvane/tools.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/com.h"
#include "variant_text.h"

namespace qo::adapter {

using Component = mztqocapi::IMZTQoCAPINQD;

// How a parameter is read from the request and handed to the component.
enum class ParameterKind : std::uint8_t {
    text,     // the UTF-8 value as a COM string; null when absent or not UTF-8
    integer,  // getJsonMapInt: "true" 1, "false" 0, else the leading decimal number
    pemTitle, // getJsonMapValue: a VARIANT string in the system code page
};

// What the answer text is made of.
enum class ResultKind : std::uint8_t {
    zero,   // no return value: "0" on success
    number, // the 32-bit return value in decimal
    text,   // the returned string in UTF-8
    list,   // the returned VARIANT by the list rule (variant_text.h)
};

struct ParameterKey {
    const char* key = nullptr;
    ParameterKind kind = ParameterKind::text;
    // Carries a key, an IV, a PIN, a password, a PKCS#12 or a console code:
    // its value never reaches a log in clear.
    bool secret = false;

    constexpr ParameterKey() = default;
    // A bare key is a string parameter, as in the published list.
    constexpr ParameterKey(const char* name) : key(name) {}
    constexpr ParameterKey(const char* name, ParameterKind parameterKind, bool isSecret = false)
        : key(name), kind(parameterKind), secret(isSecret) {}
};

// The published list marks integer parameters "(n)" and the PEM title "(v)".
constexpr ParameterKey n(const char* key) {
    return {key, ParameterKind::integer};
}
constexpr ParameterKey v(const char* key) {
    return {key, ParameterKind::pemTitle};
}
// A secret string parameter. The log masks secrets by key name
// (kelvane/secret_keys.h); the table is checked against that list when it is
// compiled.
constexpr ParameterKey s(const char* key) {
    return {key, ParameterKind::text, true};
}

enum : int { kMaxParameters = 7 };

// One parameter as read from the request; which field is used follows the
// key's kind.
struct Argument {
    qo::platform::Bstr text = nullptr;
    std::int32_t number = 0;
    qo::platform::Variant variant{};
};

// Calls the member with the arguments; on success `*answer` receives the
// malloc'd result text (null only when memory ran out).
using Invoker = qo::platform::HRESULT (*)(Component* component, Argument* arguments, char** answer);

struct ComponentFunction {
    int index;          // position in the published list ("KelvaneFunctionIndex")
    const char* name;   // published name
    const char* member; // interface member called, for the log
    ParameterKey keys[kMaxParameters];
    int keyCount;
    ResultKind result;
    Invoker invoke;
};

namespace detail {

template <class T> struct InParameter {
    static constexpr bool valid = false;
    static constexpr ParameterKind kind = ParameterKind::text;
};
template <> struct InParameter<qo::platform::Bstr> {
    static constexpr bool valid = true;
    static constexpr ParameterKind kind = ParameterKind::text;
    static qo::platform::Bstr pass(Argument& argument) { return argument.text; }
};
template <> struct InParameter<std::int32_t> {
    static constexpr bool valid = true;
    static constexpr ParameterKind kind = ParameterKind::integer;
    static std::int32_t pass(Argument& argument) { return argument.number; }
};
// By value, as COM passes an in-VARIANT: the callee neither owns nor frees it.
template <> struct InParameter<qo::platform::Variant> {
    static constexpr bool valid = true;
    static constexpr ParameterKind kind = ParameterKind::pemTitle;
    static qo::platform::Variant pass(Argument& argument) { return argument.variant; }
};

template <class T> struct OutParameter { static constexpr bool isOut = false; };
template <> struct OutParameter<std::int32_t*> {
    static constexpr bool isOut = true;
    static constexpr ResultKind kind = ResultKind::number;
    using Value = std::int32_t;
    static void init(Value& value) { value = 0; }
    static char* text(Value& value) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
        return copyText(digits);
    }
    static void release(Value&) {}
};
template <> struct OutParameter<qo::platform::Bstr*> {
    static constexpr bool isOut = true;
    static constexpr ResultKind kind = ResultKind::text;
    using Value = qo::platform::Bstr;
    static void init(Value& value) { value = nullptr; }
    static char* text(Value& value) {
        if (value == nullptr || qo::platform::bstrLength(value) == 0)
            return copyText("");
        return wideToUtf8(value);
    }
    // Results may be decrypted data: bstrFree wipes them.
    static void release(Value& value) {
        qo::platform::bstrFree(value);
        value = nullptr;
    }
};
template <> struct OutParameter<qo::platform::Variant*> {
    static constexpr bool isOut = true;
    static constexpr ResultKind kind = ResultKind::list;
    using Value = qo::platform::Variant;
    static void init(Value& value) { qo::platform::variantInit(&value); }
    static char* text(Value& value) { return variantToText(&value); }
    static void release(Value& value) { qo::platform::variantClear(&value); }
};

template <class... A> struct Signature {
    static constexpr std::size_t total = sizeof...(A);
    using Types = std::tuple<A...>;
    // void for a member without parameters.
    using Last = std::tuple_element_t<total, std::tuple<void, A...>>;
    static constexpr bool hasOut = OutParameter<Last>::isOut;
    static constexpr std::size_t inCount = hasOut ? total - 1 : total;
    template <std::size_t I> using In = std::tuple_element_t<I, Types>;

    static constexpr ResultKind result() {
        if constexpr (hasOut)
            return OutParameter<Last>::kind;
        else
            return ResultKind::zero;
    }
    static constexpr bool inValid(std::size_t i) {
        constexpr bool valid[] = {InParameter<A>::valid..., false};
        return valid[i];
    }
    static constexpr ParameterKind inKind(std::size_t i) {
        constexpr ParameterKind kinds[] = {InParameter<A>::kind..., ParameterKind::text};
        return kinds[i];
    }
};

template <class M> struct MemberSignature;
template <class... A>
struct MemberSignature<qo::platform::HRESULT (Component::*)(A...)> : Signature<A...> {};

template <auto Member, std::size_t... I>
qo::platform::HRESULT invokeWith(Component* component, Argument* arguments, char** answer,
                                 std::index_sequence<I...>) {
    using S = MemberSignature<decltype(Member)>;
    (void)arguments;
    if constexpr (S::hasOut) {
        using Out = OutParameter<typename S::Last>;
        typename Out::Value value;
        Out::init(value);
        const qo::platform::HRESULT hr = (component->*Member)(
            InParameter<typename S::template In<I>>::pass(arguments[I])..., &value);
        if (qo::platform::succeeded(hr))
            *answer = Out::text(value);
        Out::release(value);
        return hr;
    } else {
        const qo::platform::HRESULT hr =
            (component->*Member)(InParameter<typename S::template In<I>>::pass(arguments[I])...);
        if (qo::platform::succeeded(hr))
            *answer = copyText("0");
        return hr;
    }
}

template <auto Member>
qo::platform::HRESULT invokeMember(Component* component, Argument* arguments, char** answer) {
    return invokeWith<Member>(
        component, arguments, answer,
        std::make_index_sequence<MemberSignature<decltype(Member)>::inCount>{});
}

} // namespace detail

// One row of the function table. Evaluated while compiling: a key count,
// key kind or result kind that does not fit the member stops the build.
template <auto Member>
consteval ComponentFunction describe(int index, const char* name, const char* member,
                                     std::initializer_list<ParameterKey> keys, ResultKind result) {
    using S = detail::MemberSignature<decltype(Member)>;
    if (keys.size() != S::inCount || keys.size() > kMaxParameters)
        throw "the keys do not match the member's parameters";
    ComponentFunction function{index,
                               name,
                               member,
                               {},
                               static_cast<int>(keys.size()),
                               result,
                               &detail::invokeMember<Member>};
    std::size_t i = 0;
    for (const ParameterKey& key : keys) {
        if (!S::inValid(i))
            throw "the member has a parameter type the adapter cannot pass";
        if (key.kind != S::inKind(i))
            throw "a key's kind does not match the member's parameter";
        if (key.secret != kelvane::isSecretParameterKey(key.key))
            throw "a key is marked s() if and only if kelvane/secret_keys.h lists it";
        function.keys[i++] = key;
    }
    if (result != S::result())
        throw "the result kind does not match the member";
    return function;
}

} // namespace qo::adapter
