// The device of this process: at most one open key store, and the access
// state that goes with it, behind one mutex. Every operation on the device
// holds that mutex from start to end, so a key handed to a body cannot be
// wiped by a concurrent D_RET or CL_DEV while it is in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/code.h"
#include "core/secret.h"
#include "crypto/rsa.h"
#include "store/key_store.h"

namespace corvsec::api {

// What the device tells about itself; nothing secret.
struct DeviceFacts {
    std::int32_t handle = 0;
    store::Profile profile = store::Profile::long_key;
    int tries_left = 0;
    bool blocked = false;
    bool code_presented = false;
};

class DeviceSession {
public:
    static DeviceSession &process();

    // Opens the key store at store::default_store_dir(). An open device is
    // closed first (its code forgotten, its keys wiped), so the previous
    // handle no longer names an open device. Handles count opens: 1, 2, ...
    Code open(DeviceFacts &facts);
    // device_not_open when no device is open or `handle` is not its handle.
    Code close(std::int32_t handle);
    Code describe(DeviceFacts &facts);
    // `tries_left` is set whenever the device is open, also on wrong_code.
    Code present_code(ByteView code, int &tries_left);
    // Forgets the presented code and wipes the unlocked keys.
    Code forget_code();

    // Runs body(store) on the open store; device_not_open when closed.
    Code with_store(const std::function<Code(const store::KeyStore &)> &body);
    // Runs body(key) with private key `number`; device_not_open, then the
    // store's code_not_presented or no_such_key.
    Code with_private_key(int number, const std::function<Code(const crypto::RsaKey &)> &body);

private:
    Code describe_locked(DeviceFacts &facts) const;

    std::mutex mutex_;
    std::unique_ptr<store::KeyStore> store_;
    std::int32_t handle_ = 0;
    std::int32_t last_handle_ = 0;
};

}  // namespace corvsec::api
