/* corvnotp11: a shared library that loads fine but has no PKCS#11 entry
 * point (no C_GetFunctionList), for tests of a devices file entry whose
 * module is not a PKCS#11 module. */
__attribute__((visibility("default"))) int corvnotp11_marker(void) { return 11; }
