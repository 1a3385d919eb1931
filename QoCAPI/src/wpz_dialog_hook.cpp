// The configuration dialog hook of the second firm's flow: the component's
// dialog layer plugs in here when the module loads.
#include "qocapi/wpz.h"
#include "wpz_internal.h"

namespace {

QoCertConfigDialogFn gDialog = nullptr;

} // namespace

void qoxCAPISetCertConfigDialog(QoCertConfigDialogFn dialog) {
    gDialog = dialog;
}

QoCertConfigDialogFn qoxCAPICertConfigDialogHook() {
    return gDialog;
}
