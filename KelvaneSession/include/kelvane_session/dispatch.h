// The session dispatcher: turns a page's request map into a reply map.
#pragma once

#include "kelvane/json_map.h"

// Service result codes answered by the session layer.
enum : int {
    KELVANE_RESULT_ADAPTER_NOT_LOADED = 61902,
};

// Prepares the session table and the service's folders; run once at start.
void initSessionTable();

// Answers one request. The caller owns `request` and frees the returned map;
// null means the connection is closed without a reply.
JsonMap* dispatchRequest(const JsonMap* request, const char* origin);
