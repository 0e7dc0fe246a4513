#include "token/session_pool.h"

#include <thread>

namespace corvsec::token {

void SessionPool::Lease::release() {
    if (taken_ != nullptr) taken_->store(false, std::memory_order_release);
    taken_ = nullptr;
    session_ = nullptr;
}

Code SessionPool::take(Lease &out) {
    out.release();
    // Each thread starts its search at a slot of its own, handed out in
    // turn, so that threads that keep calling keep to their sessions.
    static std::atomic<std::size_t> next_first{0};
    thread_local const std::size_t first = next_first.fetch_add(1, std::memory_order_relaxed) % kMaxSessions;
    for (;;) {
        for (std::size_t i = 0; i < kMaxSessions; ++i) {
            Slot &slot = slots_[(first + i) % kMaxSessions];
            if (slot.taken.load(std::memory_order_relaxed) || slot.taken.exchange(true, std::memory_order_acquire))
                continue;
            if (!slot.session) {
                if (const Code opened = Session::open(module_, slot_, false, slot.session); opened != Code::ok) {
                    slot.taken.store(false, std::memory_order_release);
                    return opened;
                }
            }
            out.taken_ = &slot.taken;
            out.session_ = slot.session.get();
            return Code::ok;
        }
        std::this_thread::yield();
    }
}

}  // namespace corvsec::token
