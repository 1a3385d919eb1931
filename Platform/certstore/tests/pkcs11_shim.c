/* A PKCS#11 module for tests: forwards every call to the module named by
 * MZTKELVANE_SHIM_TARGET, except that C_Login answers CKR_PIN_LOCKED while
 * the file named by MZTKELVANE_SHIM_LOCKED exists and CKR_FUNCTION_CANCELED
 * while the file named by MZTKELVANE_SHIM_CANCEL exists. While the file
 * named by MZTKELVANE_SHIM_ROOM exists it holds the room left on the card
 * (counted down in the file): C_CreateObject takes one unit, C_GenerateKeyPair
 * two (its two objects) and C_SetAttributeValue one (a card rewrites the
 * object), and a call that finds too little left answers CKR_DEVICE_MEMORY,
 * as a full card does; so a test can fail a write at any of its steps.
 * While the file named by MZTKELVANE_SHIM_READONLY exists, C_OpenSession
 * with CKF_RW_SESSION answers CKR_TOKEN_WRITE_PROTECTED. SoftHSM2 never
 * blocks a PIN, has no PIN pad, never fills up and has no write-protect
 * switch, so these answers need a stand-in.
 * It also counts C_FindObjectsInit and C_OpenSession calls, so that a test
 * can see how often the tokens were read and sessions opened
 * (kelvane_shim_find_calls, kelvane_shim_open_calls, through dlopen of this
 * module with RTLD_NOLOAD). */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

static CK_FUNCTION_LIST shim;
static CK_FUNCTION_LIST_PTR target;

static int flagged(const char* variable) {
    const char* path = getenv(variable);
    return path != NULL && path[0] != '\0' && access(path, F_OK) == 0;
}

static unsigned long findCalls;

__attribute__((visibility("default"))) unsigned long kelvane_shim_find_calls(void) {
    return __atomic_load_n(&findCalls, __ATOMIC_SEQ_CST);
}

static CK_RV shimFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                                 CK_ULONG count) {
    __atomic_add_fetch(&findCalls, 1, __ATOMIC_SEQ_CST);
    return target->C_FindObjectsInit(session, templ, count);
}

static unsigned long openCalls;

__attribute__((visibility("default"))) unsigned long kelvane_shim_open_calls(void) {
    return __atomic_load_n(&openCalls, __ATOMIC_SEQ_CST);
}

static CK_RV shimOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                             CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
    __atomic_add_fetch(&openCalls, 1, __ATOMIC_SEQ_CST);
    if ((flags & CKF_RW_SESSION) != 0 && flagged("MZTKELVANE_SHIM_READONLY"))
        return CKR_TOKEN_WRITE_PROTECTED;
    return target->C_OpenSession(slot, flags, application, notify, session);
}

/* Takes `units` of room from the file; false (taking none) when fewer are
 * left. */
static int roomFor(unsigned long units) {
    const char* path = getenv("MZTKELVANE_SHIM_ROOM");
    if (path == NULL || path[0] == '\0')
        return 1;
    FILE* file = fopen(path, "r+");
    if (file == NULL)
        return 1;
    unsigned long room = 0;
    int left = fscanf(file, "%lu", &room) == 1 && room >= units;
    if (left) {
        rewind(file);
        fprintf(file, "%lu\n", room - units);
    }
    fclose(file);
    return left;
}

static CK_RV shimCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                              CK_OBJECT_HANDLE_PTR object) {
    if (!roomFor(1))
        return CKR_DEVICE_MEMORY;
    return target->C_CreateObject(session, templ, count, object);
}

static CK_RV shimGenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                 CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                                 CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                 CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    if (!roomFor(2))
        return CKR_DEVICE_MEMORY;
    return target->C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount,
                                     privateTemplate, privateCount, publicKey, privateKey);
}

static CK_RV shimSetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                   CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    if (!roomFor(1))
        return CKR_DEVICE_MEMORY;
    return target->C_SetAttributeValue(session, object, templ, count);
}

static CK_RV shimLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                       CK_ULONG length) {
    if (flagged("MZTKELVANE_SHIM_LOCKED"))
        return CKR_PIN_LOCKED;
    if (flagged("MZTKELVANE_SHIM_CANCEL"))
        return CKR_FUNCTION_CANCELED;
    return target->C_Login(session, user, pin, length);
}

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == NULL)
        return CKR_ARGUMENTS_BAD;
    if (target == NULL) {
        const char* path = getenv("MZTKELVANE_SHIM_TARGET");
        void* library = path != NULL ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
        CK_C_GetFunctionList get =
            library != NULL ? (CK_C_GetFunctionList)dlsym(library, "C_GetFunctionList") : NULL;
        if (get == NULL || get(&target) != CKR_OK)
            return CKR_GENERAL_ERROR;
        shim = *target;
        shim.C_Login = shimLogin;
        shim.C_FindObjectsInit = shimFindObjectsInit;
        shim.C_OpenSession = shimOpenSession;
        shim.C_CreateObject = shimCreateObject;
        shim.C_GenerateKeyPair = shimGenerateKeyPair;
        shim.C_SetAttributeValue = shimSetAttributeValue;
    }
    *list = &shim;
    return CKR_OK;
}
