/*
 * Serves the two exported entry points: each clears the previous result text, checks its input,
 * sets the copy up once through initialise (COM, the component object, the dispatch tables) and
 * passes the call to dispatch, whose handler leaves its answer in gState.resultText. Dispatch
 * tries KelvaneFunctionIndex against indexTable, which holds the component rows in published
 * order, and falls back to a binary search of the sorted name table. Codes set through
 * setResultCode answer as decimal text, and an exception stops at the entry point as
 * kResultAdapterCallFailed. The returned pointer is owned by gState until the next call clears it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "adapter_entry.h"
#include "adapter_map.h"
#include "adapter_state.h"
#include "component_functions.h"
#include "kelvane/log.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"

namespace qo::adapter {

namespace {

using qo::platform::HRESULT;

struct AdapterState {
    // Sorted by name once built: the component rows plus Kelvane_GetVersion and Kelvane_Release,
    // searched when the index path fails.
    KelvaneAdapterMap* table = nullptr;
    // The component functions in published order, for "KelvaneFunctionIndex".
    KelvaneAdapterEntry* indexTable = nullptr;
    int componentCount = 0;
    qo::platform::ComPtr<Component> component;
    // Set only once both the component and the tables exist; until then every call runs initialise
    // again.
    bool initialised = false;
    char* resultText = nullptr;

    // Unloading the copy releases a component object still held; the
    // component library itself stays loaded for the process.
    ~AdapterState() {
        component.reset();
        freeAdapterMap(table);
        std::free(indexTable);
        wipeAndFree(resultText);
    }
};

// One per loaded copy; its destructor runs when the copy is unloaded, so this state lives across
// the calls of one session.
AdapterState gState;

void logBuild(const char* message) {
    logNormal(message, kAdapterModuleName);
    logNormal("Adatper compile date: ", __DATE__);
    logNormal("Adatper compile time: ", __TIME__);
}

void clearResultText() {
    wipeAndFree(gState.resultText);
    gState.resultText = nullptr;
}

void setResultCopy(const char* text) {
    // If the copy cannot be made, setResultText(nullptr) still drops the old text, so the caller
    // later gets an empty string.
    char* copy = copyText(text);
    if (copy == nullptr)
        KELVANE_REPORT_MEMORY();
    setResultText(copy);
}

// The adapter answers its own failures as the code's number in text.
void setResultCode(kelvane::ServiceResult code) {
    // For a code whose value is 12, the answer is the text "12".
    setResultCopy(std::to_string(static_cast<int>(code)).c_str());
}

// The pointer the entry points hand back: never null.
const char* resultTextOrEmpty() {
    // The text is made on demand so that a call without an answer still returns a pointer valid
    // until the next call; if even that allocation fails, a literal is returned, which nothing
    // frees.
    if (gState.resultText == nullptr) {
        gState.resultText = copyText("");
        if (gState.resultText == nullptr) {
            KELVANE_REPORT_MEMORY();
            return "";
        }
    }
    return gState.resultText;
}

void freeTables() {
    if (gState.table != nullptr)
        gState.table->count = 0;
    freeAdapterMap(gState.table);
    gState.table = nullptr;
    std::free(gState.indexTable);
    gState.indexTable = nullptr;
    // With componentCount 0 every index falls to the out-of-range branch of dispatch until the
    // tables are rebuilt.
    gState.componentCount = 0;
}

void kelvaneGetVersion(const JsonMap*) {
    setResultCopy(kAdapterVersion);
}

// Tables and result text go first, so a release answers with empty text unless the component was
// missing or threw; clearing initialised makes the next call set everything up again.
void kelvaneRelease(const JsonMap*) {
    freeTables();
    clearResultText();
    // Only an initialised copy holds a COM initialisation and a component to balance; otherwise
    // release only drops tables and text.
    if (gState.initialised) {
        HRESULT hr = qo::platform::kS_OK;
        try {
            if (gState.component)
                gState.component.reset();
            else
                hr = qo::platform::kE_POINTER;
        } catch (...) {
            hr = qo::platform::kE_UNEXPECTED;
        }
        qo::platform::comUninitialize();
        // Cleared on every path, so that the next call starts afresh.
        gState.initialised = false;
        if (qo::platform::failed(hr)) {
            reportComponentException("KelvaneRelease", __LINE__, __FILE__);
        }
    }
    logNormal("KelvaneRelease", nullptr);
}

// Creates the object as IUnknown, then queries the component interface into gState.component; true
// only when that pointer ends up set.
bool createComponent() {
    qo::platform::ComPtr<qo::platform::IUnknown> unknown;
    HRESULT hr = qo::platform::comCreateInstance(mztqocapi::kCLSID_MZTQoCAPINQD, nullptr,
                                                 qo::platform::kIID_IUnknown, unknown.put());
    // The component is in-process and always running: nothing stands for the
    // separate "run" step of an out-of-process server.
    if (qo::platform::succeeded(hr) && unknown)
        hr = unknown->QueryInterface(mztqocapi::kIID_IMZTQoCAPINQD, gState.component.put());
    if (qo::platform::failed(hr))
        gState.component.reset();
    return static_cast<bool>(gState.component);
}

bool buildTables() {
    gState.table = createAdapterMap();
    if (gState.table == nullptr)
        return false;
    // The component rows go in first and in row order, so the first componentCount entries are the
    // published order that KelvaneFunctionIndex counts.
    registerComponentFunctions(gState.table);
    gState.componentCount = gState.table->count;
    gState.indexTable = static_cast<KelvaneAdapterEntry*>(
        std::malloc(sizeof(KelvaneAdapterEntry) * static_cast<std::size_t>(gState.componentCount)));
    if (gState.indexTable == nullptr) {
        KELVANE_REPORT_MEMORY();
        freeTables();
        return false;
    }
    // This copy must come before sortAdapterMap, which reorders entries by name; after the sort a
    // position no longer equals an index.
    std::memcpy(gState.indexTable, gState.table->entries,
                sizeof(KelvaneAdapterEntry) * static_cast<std::size_t>(gState.componentCount));
    registerAdapterFunction(gState.table, "Kelvane_GetVersion", kelvaneGetVersion);
    registerAdapterFunction(gState.table, "Kelvane_Release", kelvaneRelease);
    sortAdapterMap(gState.table);
    return true;
}

bool initialise() {
    // Set up once per copy; the flag is cleared only by kelvaneRelease.
    if (gState.initialised)
        return true;
    setLog(kAdapterModuleName);
    logBuild("Init adapter: ");
    qo::platform::comInitialize();
    gState.component.reset();
    if (!createComponent()) {
        logError("Component init error!", nullptr);
        setResultCode(kelvane::kResultAdapterInitFailed);
        // Balanced here: creation is tried again on the next call.
        qo::platform::comUninitialize();
        return false;
    }
    // Without a table the adapter still counts as ready: the dispatch then
    // answers "function not found", and the next call builds everything anew.
    if (!buildTables())
        return true;
    logNormal("Success enable:", nullptr);
    logNormalInt("\tComponent api: ", gState.componentCount);
    // If every row and both adapter functions register, the log shows 119 and 2.
    logNormalInt("\tSystem api: ", gState.table->count - gState.componentCount);
    gState.initialised = true;
    return true;
}

void dispatch(const char* name, const JsonMap* map) {
    kelvane_return_if_null(map, "JsonMap");
    kelvane_return_if_null(name, "FunctionName");
    const long index = getJsonMapInt(map, "KelvaneFunctionIndex");
    logNormalInt("FunctionIndex: ", static_cast<int>(index));
    // The two adapter functions are answered by their fixed negative indexes before the range
    // check, which would reject them.
    if (index == FUNCTION_INDEX_RELEASE) {
        kelvaneRelease(map);
        return;
    }
    if (index == FUNCTION_INDEX_GET_VERSION) {
        kelvaneGetVersion(map);
        return;
    }
    // For index 5 and name "kelvaneproperty_propget_providername", row 5 matches without case and
    // runs directly; index 200, or a name that differs from row 5's, goes to the name search
    // below.
    if (index < 0 || index >= gState.componentCount || gState.indexTable == nullptr) {
        logWarning("FunctionIndex: ", "Out of range");
    } else {
        const KelvaneAdapterEntry& entry = gState.indexTable[index];
        if (strcasecmp(entry.name, name) == 0) {
            const AdapterHandler handler = entry.handler;
            handler(map);
            return;
        }
        logWarning("KelvaneFunctionIndex is not match with adapter", nullptr);
        logWarning("FunctionName from web: ", name);
        logWarning("FunctionName in adapter: ", entry.name);
    }
    logWarning("FunctionIndex mode: ", "Fail");
    logNormal("Function search name mode: ", name);

    AdapterHandler handler = nullptr;
    // The sorted table also holds the two adapter functions, so their names reach them even
    // without their negative indexes.
    if (gState.table == nullptr)
        KELVANE_REPORT_NULL("inputKelvaneJson");
    else
        handler = BinarySearchKelvaneAdapterMap(gState.table, name, 0, gState.table->count - 1);
    if (handler != nullptr) {
        handler(map);
        return;
    }
    logWarning("Function name does not match: ", name);
    setResultCode(kelvane::kResultMissingParameter);
}

} // namespace

Component* adapterComponent() {
    return gState.component.get();
}

void reportComponentException(const char* functionName, int line, const char* sourceFile) {
    logWarning("Catch component exception", nullptr);
    setResultCode(kelvane::kResultAdapterCallFailed);
    const char* slash = std::strrchr(sourceFile, '/');
    char where[256];
    std::snprintf(where, sizeof where, "Safe in %s at %d lines in %s", functionName, line,
                  slash != nullptr ? slash + 1 : sourceFile);
    logError("[Safe Line] ", where);
}

void setResultText(char* owned) {
    // Handing back the text already held must not free it; clearing first would leave resultText
    // pointing at freed memory.
    if (owned == gState.resultText)
        return;
    clearResultText();
    gState.resultText = owned;
}

const char* adapterCallJsonMapMethod(const JsonMap* map, const char* functionName) {
    try {
        logBuild("Into json map adapter: ");
        // Cleared first, so a call that ends before any answer returns an empty string, not the
        // previous call's text.
        clearResultText();
        if (map == nullptr)
            KELVANE_REPORT_NULL("JsonMap");
        else if (functionName == nullptr)
            KELVANE_REPORT_NULL("FunctionName");
        else if (initialise())
            dispatch(functionName, map);
    } catch (...) {
        // The throw may have come between runComponentFunction turning the parameter check on and
        // off, so it is turned off here.
        setJsonMapParameterCheck(false);
        reportComponentException("callJsonMapMethod", __LINE__, __FILE__);
    }
    return resultTextOrEmpty();
}

const char* adapterCallMethod(const char* jsonText) {
    kelvane::UniqueJsonMap map;
    char* name = nullptr;
    try {
        logBuild("Into adapter: ");
        clearResultText();
        if (jsonText == nullptr) {
            KELVANE_REPORT_NULL("JSONObj");
        } else if (map.reset(parseJsonMap(jsonText)); map == nullptr) {
            KELVANE_REPORT_MEMORY();
        } else {
            displayJsonMap(map.get());
            // The name is a malloc'd copy, freed after the try block so that it is released even
            // when dispatch throws.
            name = getJsonMapValue(map.get(), "FunctionName");
            if (name == nullptr) {
                logWarning("Function name is null", nullptr);
                setResultCode(kelvane::kResultMissingParameter);
            } else if (initialise()) {
                dispatch(name, map.get());
            }
        }
    } catch (...) {
        setJsonMapParameterCheck(false);
        reportComponentException("callMethod", __LINE__, __FILE__);
    }
    std::free(name);
    return resultTextOrEmpty();
}

} // namespace qo::adapter
