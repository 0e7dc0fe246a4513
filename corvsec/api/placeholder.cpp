// Placeholder entry points: every operation reports an internal error.
// Replaced by the real entry points.
#include "corvsec.h"

extern "C" {
void OP_DEV(uint8_t *status, int32_t name_length, const char *name, int32_t *handle, uint8_t *context) {
    if (status) *status = 15;
}
void D_INTRO(uint8_t *status, uint8_t *info, int32_t *value, uint8_t *context) {
    if (status) *status = 15;
}
void V_CODE(uint8_t *status, int32_t code_length, const char *code, int32_t *result) {
    if (status) *status = 15;
}
void D_RET(uint8_t *status) {
    if (status) *status = 15;
}
void CL_DEV(uint8_t *status, int32_t *handle) {
    if (status) *status = 15;
}
void D_HASH_INIT(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length, int32_t name_length, int32_t location, const void *data) {
    if (status) *status = 15;
}
void D_HASH(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length, int32_t name_length, int32_t location, const void *data) {
    if (status) *status = 15;
}
void D_HASH_END(uint8_t *status, uint8_t *state, int32_t algorithm, int32_t mode, int32_t length, int32_t name_length, int32_t location, const void *data) {
    if (status) *status = 15;
}
void L_ACCR(uint8_t *status, int32_t number, int32_t *length, uint8_t *accreditation) {
    if (status) *status = 15;
}
void D_ACCR(uint8_t *status, int32_t length, const uint8_t *accreditation) {
    if (status) *status = 15;
}
void D_SIGN(uint8_t *status, int32_t number, int32_t length, const uint8_t *data, int32_t *signature_length, uint8_t *signature) {
    if (status) *status = 15;
}
void D_CPDECIPH(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t length, const uint8_t *input, int32_t *output_length, uint8_t *output) {
    if (status) *status = 15;
}
void D_K2_2(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm, int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length, uint8_t *envelope) {
    if (status) *status = 15;
}
void D_K1(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm, int32_t key_bytes, int32_t iv_bytes, uint8_t *key_out, int32_t *envelope_length, uint8_t *envelope) {
    if (status) *status = 15;
}
void D_K1M(uint8_t *status, int32_t key_length, const uint8_t *public_key, int32_t algorithm, int32_t k11_bytes, int32_t k12_bytes, int32_t iv_bytes, uint8_t *k11_out, uint8_t *k12_out, uint8_t *iv_out, int32_t *envelope_length, uint8_t *envelope) {
    if (status) *status = 15;
}
void A_K2(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope, int32_t *output_length, uint8_t *output) {
    if (status) *status = 15;
}
void A_K1(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope, int32_t *output_length, uint8_t *output) {
    if (status) *status = 15;
}
void A_K1M(uint8_t *status, int32_t number, int32_t length, const uint8_t *envelope, int32_t *output_length, uint8_t *output) {
    if (status) *status = 15;
}
void D_ALEA(uint8_t *status, int32_t count, uint8_t *output) {
    if (status) *status = 15;
}
void D_AUTH(uint8_t *status, int32_t number, int32_t length, const uint8_t *challenge, int32_t *authenticator_length, uint8_t *authenticator) {
    if (status) *status = 15;
}
void DV_AUTH(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t challenge_length, const uint8_t *challenge, int32_t authenticator_length, const uint8_t *authenticator) {
    if (status) *status = 15;
}
void V_SIGN(uint8_t *status, int32_t key_length, const uint8_t *key, int32_t data_length, const uint8_t *data, int32_t signature_length, const uint8_t *signature, int32_t *output_length, uint8_t *output) {
    if (status) *status = 15;
}
void L_CLESEQ(uint8_t *status, uint8_t *info, int32_t *key_length, uint8_t *escrow_key) {
    if (status) *status = 15;
}
void D_DEPOT(uint8_t *status, int32_t key_length, const uint8_t *escrow_key, int32_t record_length, const uint8_t *record, int32_t *deposit_length, uint8_t *deposit) {
    if (status) *status = 15;
}
void D_EXDEPOT(uint8_t *status, int32_t key_length, const uint8_t *escrow_key, int32_t record_length, const uint8_t *record, int32_t deposit_length, const uint8_t *deposit) {
    if (status) *status = 15;
}
void D_CHIF(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length, int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length, int32_t in_location, const void *in_address, int32_t *out_length, int32_t out_name_length, int32_t out_location, void *out_address) {
    if (status) *status = 15;
}
void D_DECHIF(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length, int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length, int32_t in_location, const void *in_address, int32_t *out_length, int32_t out_name_length, int32_t out_location, void *out_address) {
    if (status) *status = 15;
}
void D_SCEL(uint8_t *status, int32_t algorithm, int32_t mode, int32_t key_length, int32_t iv_length, const uint8_t *key, int32_t in_length, int32_t in_name_length, int32_t in_location, const void *in_address, int32_t *seal_length, uint8_t *seal) {
    if (status) *status = 15;
}
}
