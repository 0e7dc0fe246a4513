#include "api/device_session.h"

#include <limits>

namespace corvsec::api {

DeviceSession &DeviceSession::process() {
    static DeviceSession session;
    return session;
}

Code DeviceSession::describe_locked(DeviceFacts &facts) const {
    if (!store_) return Code::device_not_open;
    store::StoreStatus status;
    if (const Code code = store_->status(status); code != Code::ok) return code;
    facts.handle = handle_;
    facts.profile = store_->profile();
    facts.tries_left = status.tries_left;
    facts.blocked = status.blocked;
    facts.code_presented = store_->unlocked();
    return Code::ok;
}

Code DeviceSession::open(DeviceFacts &facts) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (store_) {
        store_->lock();
        store_.reset();
        handle_ = 0;
    }
    std::unique_ptr<store::KeyStore> opened;
    if (const Code code = store::KeyStore::open(store::default_store_dir(), opened);
        code != Code::ok)
        return code;
    if (!opened) return Code::internal_error;
    store_ = std::move(opened);
    last_handle_ = last_handle_ == std::numeric_limits<std::int32_t>::max() ? 1 : last_handle_ + 1;
    handle_ = last_handle_;
    if (const Code code = describe_locked(facts); code != Code::ok) {
        store_->lock();
        store_.reset();
        handle_ = 0;
        return code;
    }
    return Code::ok;
}

Code DeviceSession::close(std::int32_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!store_ || handle != handle_) return Code::device_not_open;
    store_->lock();
    store_.reset();
    handle_ = 0;
    return Code::ok;
}

Code DeviceSession::describe(DeviceFacts &facts) {
    std::lock_guard<std::mutex> guard(mutex_);
    return describe_locked(facts);
}

Code DeviceSession::present_code(ByteView code, int &tries_left) {
    std::lock_guard<std::mutex> guard(mutex_);
    tries_left = 0;
    if (!store_) return Code::device_not_open;
    const Code outcome = store_->present_code(code);
    store::StoreStatus status;
    if (store_->status(status) == Code::ok) tries_left = status.tries_left;
    return outcome;
}

Code DeviceSession::forget_code() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!store_) return Code::device_not_open;
    store_->lock();
    return Code::ok;
}

Code DeviceSession::with_store(const std::function<Code(const store::KeyStore &)> &body) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!store_) return Code::device_not_open;
    return body(*store_);
}

Code DeviceSession::with_private_key(int number,
                                     const std::function<Code(const crypto::RsaKey &)> &body) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!store_) return Code::device_not_open;
    const crypto::RsaKey *key = nullptr;
    if (const Code code = store_->private_key(number, key); code != Code::ok) return code;
    if (key == nullptr) return Code::internal_error;
    return body(*key);
}

}  // namespace corvsec::api
