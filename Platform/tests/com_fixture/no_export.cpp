// A library that loads but is no in-process server: it lacks DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int comFixtureNothingHere() {
    return 0;
}
