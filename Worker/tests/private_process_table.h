// Where the worker's tests run: the test program starts itself again as the
// first program of a private process table (a PID namespace with its own
// /proc), because the worker finds, signals and kills programs by name among
// every process of the user. Run beside other programs, the tests would end
// the user's real monitor and gateway, and tests of other programs would see
// the stand-ins. Ending that first program ends every process the tests
// started. As root, the system's trust store folders are replaced there by
// empty private ones, so that "-importRootCACert" changes no real trust.
#pragma once

namespace worker_test {

// True inside the private process table.
bool privateProcessTable();
// True when, besides, the system's trust store is a private one.
bool privateSystemTrust();

} // namespace worker_test
