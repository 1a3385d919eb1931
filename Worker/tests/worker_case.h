// One case of the worker's tests: a fresh tree of the user's folders that
// the environment points into (so every lock, channel and log file is the
// case's own), a program folder holding a copy of the worker beside
// stand-ins for the monitor and the gateway, and logging on.
#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kelvane_test/isolated_environment.h"

namespace worker_test {

using namespace std::chrono_literals;

struct WorkerRun {
    int exitCode = -1;
    std::string output;
};

class WorkerCase : public ::testing::Test {
protected:
    void SetUp() override { freshCase(); }
    void TearDown() override { endStartedProcesses(); }

    // Ends what the last case started and makes a new case.
    void freshCase();

    std::string workerPath() const { return programFolder_ + "/MZTKelvaneWorker"; }

    // Runs the worker to its end.
    WorkerRun runWorker(const std::vector<std::string>& args);
    pid_t spawnWorker(const std::vector<std::string>& args);
    // A stand-in monitor that holds the monitor's lock and receives.
    pid_t startMonitor();
    pid_t startGateway();
    // The exit status of a child of this test, -1 when it has not ended
    // within `limit`.
    int waitExit(pid_t pid, std::chrono::milliseconds limit);

    // The stand-ins' marks, one per line.
    int countMarks(const std::string& mark) const;
    // What every program of the case logged.
    std::string logText() const;
    bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

    static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    std::string root_;
    std::string home_;
    std::string programFolder_;
    std::string dataFolder_; // $XDG_DATA_HOME/MZTKelvane

private:
    pid_t spawn(const std::string& program, const std::vector<std::string>& args);
    // In the private process table every process but this one and the first;
    // elsewhere the children this test started.
    void endStartedProcesses();

    std::vector<std::unique_ptr<kelvane_test::ScopedEnv>> environment_;
    std::vector<pid_t> children_;
};

} // namespace worker_test
