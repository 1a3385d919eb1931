// The test side of scripted_dialog.py, the stand-in for the dialog program:
// a scenario folder with the answers to give and the requests received.
#pragma once

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "kelvane_dialog/protocol.h"
#include "kelvane_test/isolated_environment.h"

namespace scripted_dialog {

inline constexpr const char kVariable[] = "MZTKELVANE_SCRIPTED_DIALOG";

class Scenario {
public:
    Scenario() : folder_(kelvane_test::makeTempFolder("scripted_dialog")) {
        setenv(kVariable, folder_.c_str(), 1);
    }
    ~Scenario() { unsetenv(kVariable); }
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    static std::string program() { return SCRIPTED_DIALOG_PROGRAM; }
    const std::string& folder() const { return folder_; }

    // The next dialogs answer these, in order (one JSON object each).
    void answer(const std::string& json) {
        std::ofstream(folder_ + "/answers", std::ios::app) << json << "\n";
    }

    // Dialogs started so far.
    int count() const {
        int n = 0;
        while (kelvane_test::pathExists(folder_ + "/request-" + std::to_string(n + 1) + ".json"))
            ++n;
        return n;
    }
    // The n-th request (from 1) as the program received it.
    std::string raw(int n) const {
        return kelvane_test::readFile(folder_ + "/request-" + std::to_string(n) + ".json");
    }
    kelvane::dialog::DialogRequest request(int n) const {
        kelvane::dialog::DialogRequest decoded;
        std::string error;
        EXPECT_EQ(kelvane::dialog::decodeRequest(raw(n), decoded, &error), 0) << error;
        return decoded;
    }
    // Names of the variables the n-th dialog saw, one a line.
    std::string environment(int n) const {
        return kelvane_test::readFile(folder_ + "/environment-" + std::to_string(n) + ".txt");
    }

private:
    std::string folder_;
};

} // namespace scripted_dialog
