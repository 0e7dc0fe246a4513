#include "files/test_seams.h"

#include <atomic>

namespace corvsec::files::detail {
namespace {

std::atomic<bool> component_walk{false};
std::atomic<bool> named_temporaries{false};
std::atomic<void (*)(WriteStep)> commit_observer{nullptr};

}  // namespace

void use_component_walk_for_testing(bool on) { component_walk.store(on); }
void use_named_temporaries_for_testing(bool on) { named_temporaries.store(on); }
void observe_commits_for_testing(void (*observer)(WriteStep)) { commit_observer.store(observer); }

bool component_walk_forced() { return component_walk.load(std::memory_order_relaxed); }
bool named_temporaries_forced() { return named_temporaries.load(std::memory_order_relaxed); }

void observe_commit_step(WriteStep step) {
    if (auto *observer = commit_observer.load()) observer(step);
}

}  // namespace corvsec::files::detail
