// The published function list as pages know it, written down independently
// of the adapter's own table so that the tests can hold one against the other.
#pragma once

#include <string>
#include <vector>

namespace adapter_test {

struct PublishedKey {
    std::string key;
    char kind; // 's' string, 'n' integer, 'v' PEM title
};

struct PublishedFunction {
    int index;
    std::string name;
    std::string member; // interface member it calls
    std::vector<PublishedKey> keys;
    std::string result; // "0", "number", "text", "list"
};

// All 119, in index order.
const std::vector<PublishedFunction>& publishedFunctions();

} // namespace adapter_test
