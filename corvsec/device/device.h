// The seam between the C interface and whatever holds a device's keys: the
// DISK key store (store/) or a PKCS#11 token (token/). The interface layer
// opens one by name and then only talks to this class.
//
// Every operation that needs the device's own keys, code or objects is here;
// operations that take all their key material from the caller stay in the
// crypto layer and never reach a device.
#pragma once

#include "core/code.h"
#include "core/secret.h"
#include "device/profile.h"
#include "files/protected_files.h"

namespace corvsec::device {

// An access code is 1 to kMaxCodeSize bytes, whatever the device; any other
// length is a bad argument, never a wrong code.
inline constexpr std::size_t kMaxCodeSize = 256;
constexpr bool code_size_acceptable(ByteView code) { return !code.empty() && code.size() <= kMaxCodeSize; }

// The device cannot tell how many tries are left (a token only reports
// "count low", "final try" and "locked").
inline constexpr int kTriesUnknown = -1;

struct DeviceStatus {
    Profile profile = Profile::long_key;
    int tries_left = 0;  // or kTriesUnknown
    bool blocked = false;
    bool code_presented = false;
    bool token = false;            // a PKCS#11 token
    bool tries_count_low = false;  // a token's PIN count is low
};

// Threads: every operation but present_code() and forget_code() may run on
// several threads at once, and must be safe so; present_code() and
// forget_code() run alone, with no other operation in flight (the
// interface's device session passes them so).
class Device {
public:
    virtual ~Device() = default;

    virtual Profile profile() const = 0;
    virtual Code status(DeviceStatus &out) = 0;
    // Adds the places of this open device's own files, as it opened them,
    // to `places`; the environment's places are protected besides.
    virtual void protect(files::ProtectedPlaces &places) const { (void)places; }

    // Accreditation 0, 1, 2 or 9; no_such_key otherwise.
    virtual Code accreditation(int number, Bytes &out) = 0;
    // ok when the bytes are an accreditation signed by this device's
    // authority with a well-formed public-key field; invalid_accreditation
    // otherwise.
    virtual Code check_accreditation(ByteView accreditation) = 0;
    virtual Code escrow_info(Bytes &out) = 0;          // kEscrowInfoSize bytes
    virtual Code escrow_public_field(Bytes &out) = 0;  // kEscrowFieldSize bytes

    // Presents the access code. An earlier presentation is forgotten first,
    // so a wrong code leaves the device locked. `tries_left` gets what the
    // device knows of the tries left afterwards (as status() tells them),
    // whatever the outcome; 0 when it cannot tell even that much.
    virtual Code present_code(ByteView code, int &tries_left) = 0;
    Code present_code(ByteView code) {
        int tries_left = 0;
        return present_code(code, tries_left);
    }
    virtual void forget_code() = 0;

    // Private-key operations with key `number` (0, 1, 2; 9 is pair 0):
    // no_such_key for other numbers, code_not_presented before a correct
    // code. The results are byte for byte those of crypto::sign(),
    // crypto::authenticate() and crypto::envelope_open() with that key
    // (a PSS signature's salt aside).
    virtual Code sign(int number, ByteView data, Bytes &signature) = 0;
    virtual Code authenticate(int number, ByteView challenge, Bytes &authenticator) = 0;
    // bad_format unless the envelope is one modulus long and opens.
    virtual Code open_envelope(int number, ByteView envelope, SecretBytes &block,
                               SecretBytes &material) = 0;
};

}  // namespace corvsec::device
