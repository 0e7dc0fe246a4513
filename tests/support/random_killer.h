// Killing a job at a random point: the job runs in a child process, which is
// sent SIGKILL after a random pause of up to about one and a half times the
// time the job takes undisturbed; the job may also have finished by then.
// The random points are what a test is about; the time itself is never
// checked. The seed is kept so that a failing run can be told apart.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace corvsec::support {

class RandomKiller {
public:
    RandomKiller() : seed_(std::random_device{}()), random_(seed_) {}
    unsigned seed() const { return seed_; }

    // Runs the job once, undisturbed, to know how far to spread the kills.
    void calibrate(const std::function<int()> &job) {
        const auto started = std::chrono::steady_clock::now();
        run(job, std::nullopt);
        span_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) *
                3 / 2;
    }

    // Runs the job and kills it at a random point; true when the kill came
    // before the job ended.
    bool run_and_kill(const std::function<int()> &job) {
        std::uniform_int_distribution<long> pause(0, std::max<long>(span_.count(), 1));
        return run(job, std::chrono::microseconds(pause(random_)));
    }

private:
    static bool run(const std::function<int()> &job, std::optional<std::chrono::microseconds> pause) {
        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) ::_exit(job());
        if (pause) {
            std::this_thread::sleep_for(*pause);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status);
    }

    unsigned seed_;
    std::mt19937 random_;
    std::chrono::microseconds span_{1000};
};

}  // namespace corvsec::support
