// The JSON field reader used for the text form of messages.
#include <cstring>
#include <string>
#include <strings.h>

#define JSMN_STATIC
#include <jsmn.h>

#include "kelvane/tools.h"

namespace {

// Messages are flat objects of six fields; anything needing more tokens is
// not a message.
enum : int { FIELD_TOKEN_BUDGET = 128 };

} // namespace

// A text that needs more than 128 tokens makes jsmn_parse fail, so the result is null. Tokens are
// taken as name/value pairs from token 1 on, which fits only a flat object. The first name that
// matches with case ignored wins.
char* getJSONValue(const char* json, const char* key) {
    kelvane_return_val_if_null(json, "inputJSONObj", nullptr);
    kelvane_return_val_if_null(key, "inputKey", nullptr);
    jsmn_parser parser;
    jsmntok_t tokens[FIELD_TOKEN_BUDGET];
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, json, std::strlen(json), tokens, FIELD_TOKEN_BUDGET);
    if (count < 0)
        return nullptr;
    const std::size_t keyLength = std::strlen(key);
    // The condition `i + 1 < count` ensures that every name read has a value token after it.
    for (int i = 1; i + 1 < count; i += 2) {
        const jsmntok_t& name = tokens[i];
        std::size_t nameLength = static_cast<std::size_t>(name.end - name.start);
        if (nameLength != keyLength || strncasecmp(json + name.start, key, keyLength) != 0)
            continue;
        const jsmntok_t& value = tokens[i + 1];
        // The value is the raw token text, and only \" is unescaped, so {"a":"x\"y"} gives x"y
        // while \n stays two characters.
        std::string text(json + value.start, static_cast<std::size_t>(value.end - value.start));
        std::string unescaped;
        unescaped.reserve(text.size());
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (text[k] == '\\' && k + 1 < text.size() && text[k + 1] == '"') {
                unescaped.push_back('"');
                ++k;
            } else {
                unescaped.push_back(text[k]);
            }
        }
        return copyText(unescaped.c_str());
    }
    return nullptr;
}
