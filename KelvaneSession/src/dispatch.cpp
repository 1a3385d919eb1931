#include "kelvane_session/dispatch.h"

#include "kelvane/log.h"

// Sessions and the adapter host are not built yet. Until they are, every
// request that passed the front end's checks is answered with the code for
// "the adapter cannot be loaded", never with a made-up success.

void initSessionTable() {}

JsonMap* dispatchRequest(const JsonMap* request, const char* origin) {
    (void)request;
    (void)origin;
    logWarning("Dispatch request: ", "session layer not available");
    JsonMap* reply = createJsonMap();
    if (reply)
        setJsonMapResult(reply, KELVANE_RESULT_ADAPTER_NOT_LOADED);
    return reply;
}
