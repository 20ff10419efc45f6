// The libcrypto functions the executable calls, each forwarding to the shared
// library opened with dlopen when the first of them is called. Most starts
// (help, a host's MCP relay, the version) never sign, hash or read a key, and
// binding libcrypto's own references at load is most of what the dynamic
// loader would otherwise do before main. The library stays shared and is the
// one the program was built against (its soname); libcurl's TLS, when it is
// loaded, finds the same copy already mapped.
//
// Linked into the executable only: the tests and the other programs link
// libcrypto itself. Once every reference is defined here, --as-needed leaves
// libcrypto off the executable's list of needed libraries.
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "requiredlibrary/required_library.h"

namespace {

// Every libcrypto function the executable calls.
#define NIMBRA_LIBCRYPTO_FUNCTIONS(X) \
    X(BIO_ctrl) X(BIO_free) X(BIO_new) X(BIO_new_mem_buf) X(BIO_read) X(BIO_s_mem) X(BIO_s_secmem)          \
    X(CRYPTO_clear_free) X(CRYPTO_free) X(CRYPTO_memcmp) X(ERR_clear_error) X(ERR_error_string_n)          \
    X(ERR_get_error) X(ERR_print_errors_fp)                                                                 \
    X(EVP_Digest) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestSign) X(EVP_DigestSignInit)        \
    X(EVP_DigestUpdate) X(EVP_DigestVerify) X(EVP_DigestVerifyInit) X(EVP_EncodeBlock) X(EVP_MD_CTX_free)   \
    X(EVP_MD_CTX_new) X(EVP_MD_fetch) X(EVP_PKCS82PKEY) X(EVP_PKEY_free) X(EVP_PKEY_get_id)                 \
    X(EVP_PKEY_get_raw_private_key) X(EVP_PKEY_get_raw_public_key) X(EVP_PKEY_is_a)                         \
    X(EVP_PKEY_new_raw_private_key) X(EVP_PKEY_new_raw_public_key) X(EVP_Q_mac) X(EVP_sha256) X(EVP_sha384) \
    X(OPENSSL_cleanse) X(PEM_read_bio) X(PEM_read_bio_ex) X(PEM_write_bio_PKCS8PrivateKey)                  \
    X(PEM_write_bio_PUBKEY) X(PKCS8_PRIV_KEY_INFO_free) X(RAND_bytes) X(SHA256) X(d2i_PKCS8_PRIV_KEY_INFO)  \
    X(d2i_PUBKEY) X(X509_STORE_free) X(X509_STORE_load_file) X(X509_STORE_new) X(X509_STORE_set_flags)        \
    X(X509_STORE_up_ref)

struct Functions {
#define NIMBRA_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
    NIMBRA_LIBCRYPTO_FUNCTIONS(NIMBRA_LIBCRYPTO_MEMBER)
#undef NIMBRA_LIBCRYPTO_MEMBER
};

Functions open() {
    const nimbra::requiredlibrary::RequiredLibrary library("libcrypto", NIMBRA_LIBCRYPTO_SONAME);
    Functions f;
#define NIMBRA_LIBCRYPTO_RESOLVE(name) library.resolve(f.name, #name);
    NIMBRA_LIBCRYPTO_FUNCTIONS(NIMBRA_LIBCRYPTO_RESOLVE)
#undef NIMBRA_LIBCRYPTO_RESOLVE
    return f;
}

// Loaded once, then for the life of the process.
const Functions& functions() {
    static const Functions loaded = open();
    return loaded;
}

}  // namespace

// The definitions the OpenSSL headers declare.
extern "C" {

long BIO_ctrl(BIO *bp, int cmd, long larg, void *parg) { return functions().BIO_ctrl(bp, cmd, larg, parg); }

int BIO_free(BIO *a) { return functions().BIO_free(a); }

BIO * BIO_new(const BIO_METHOD *type) { return functions().BIO_new(type); }

BIO * BIO_new_mem_buf(const void *buf, int len) { return functions().BIO_new_mem_buf(buf, len); }

int BIO_read(BIO *b, void *data, int dlen) { return functions().BIO_read(b, data, dlen); }

const BIO_METHOD * BIO_s_mem(void) { return functions().BIO_s_mem(); }

const BIO_METHOD * BIO_s_secmem(void) { return functions().BIO_s_secmem(); }

void CRYPTO_clear_free(void *ptr, size_t num, const char *file, int line) { functions().CRYPTO_clear_free(ptr, num, file, line); }

void CRYPTO_free(void *ptr, const char *file, int line) { functions().CRYPTO_free(ptr, file, line); }

int CRYPTO_memcmp(const void *in_a, const void *in_b, size_t len) { return functions().CRYPTO_memcmp(in_a, in_b, len); }

void ERR_clear_error(void) { functions().ERR_clear_error(); }

void ERR_error_string_n(unsigned long e, char *buf, size_t len) { functions().ERR_error_string_n(e, buf, len); }

unsigned long ERR_get_error(void) { return functions().ERR_get_error(); }

void ERR_print_errors_fp(FILE *fp) { functions().ERR_print_errors_fp(fp); }

int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type, ENGINE *impl) { return functions().EVP_Digest(data, count, md, size, type, impl); }

int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s) { return functions().EVP_DigestFinal_ex(ctx, md, s); }

int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, ENGINE *impl) { return functions().EVP_DigestInit_ex(ctx, type, impl); }

int EVP_DigestSign(EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen, const unsigned char *tbs, size_t tbslen) { return functions().EVP_DigestSign(ctx, sigret, siglen, tbs, tbslen); }

int EVP_DigestSignInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey) { return functions().EVP_DigestSignInit(ctx, pctx, type, e, pkey); }

int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt) { return functions().EVP_DigestUpdate(ctx, d, cnt); }

int EVP_DigestVerify(EVP_MD_CTX *ctx, const unsigned char *sigret, size_t siglen, const unsigned char *tbs, size_t tbslen) { return functions().EVP_DigestVerify(ctx, sigret, siglen, tbs, tbslen); }

int EVP_DigestVerifyInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey) { return functions().EVP_DigestVerifyInit(ctx, pctx, type, e, pkey); }

int EVP_EncodeBlock(unsigned char *t, const unsigned char *f, int n) { return functions().EVP_EncodeBlock(t, f, n); }

void EVP_MD_CTX_free(EVP_MD_CTX *ctx) { functions().EVP_MD_CTX_free(ctx); }

EVP_MD_CTX * EVP_MD_CTX_new(void) { return functions().EVP_MD_CTX_new(); }

EVP_MD * EVP_MD_fetch(OSSL_LIB_CTX *ctx, const char *algorithm, const char *properties) { return functions().EVP_MD_fetch(ctx, algorithm, properties); }

EVP_PKEY * EVP_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO *p8) { return functions().EVP_PKCS82PKEY(p8); }

void EVP_PKEY_free(EVP_PKEY *pkey) { functions().EVP_PKEY_free(pkey); }

int EVP_PKEY_get_id(const EVP_PKEY *pkey) { return functions().EVP_PKEY_get_id(pkey); }

int EVP_PKEY_get_raw_private_key(const EVP_PKEY *pkey, unsigned char *priv, size_t *len) { return functions().EVP_PKEY_get_raw_private_key(pkey, priv, len); }

int EVP_PKEY_get_raw_public_key(const EVP_PKEY *pkey, unsigned char *pub, size_t *len) { return functions().EVP_PKEY_get_raw_public_key(pkey, pub, len); }

int EVP_PKEY_is_a(const EVP_PKEY *pkey, const char *name) { return functions().EVP_PKEY_is_a(pkey, name); }

EVP_PKEY * EVP_PKEY_new_raw_private_key(int type, ENGINE *e, const unsigned char *priv, size_t len) { return functions().EVP_PKEY_new_raw_private_key(type, e, priv, len); }

EVP_PKEY * EVP_PKEY_new_raw_public_key(int type, ENGINE *e, const unsigned char *pub, size_t len) { return functions().EVP_PKEY_new_raw_public_key(type, e, pub, len); }

unsigned char * EVP_Q_mac(OSSL_LIB_CTX *libctx, const char *name, const char *propq, const char *subalg, const OSSL_PARAM *params, const void *key, size_t keylen, const unsigned char *data, size_t datalen, unsigned char *out, size_t outsize, size_t *outlen) { return functions().EVP_Q_mac(libctx, name, propq, subalg, params, key, keylen, data, datalen, out, outsize, outlen); }

const EVP_MD * EVP_sha256(void) { return functions().EVP_sha256(); }

const EVP_MD * EVP_sha384(void) { return functions().EVP_sha384(); }

void OPENSSL_cleanse(void *ptr, size_t len) { functions().OPENSSL_cleanse(ptr, len); }

int PEM_read_bio(BIO *bp, char **name, char **header, unsigned char **data, long *len) { return functions().PEM_read_bio(bp, name, header, data, len); }

int PEM_read_bio_ex(BIO *bp, char **name, char **header, unsigned char **data, long *len, unsigned int flags) { return functions().PEM_read_bio_ex(bp, name, header, data, len, flags); }

int PEM_write_bio_PKCS8PrivateKey(BIO * a0, const EVP_PKEY * a1, const EVP_CIPHER * a2, const char *kstr, int klen, pem_password_cb *cb, void *u) { return functions().PEM_write_bio_PKCS8PrivateKey(a0, a1, a2, kstr, klen, cb, u); }

int PEM_write_bio_PUBKEY(BIO *out, const EVP_PKEY *x) { return functions().PEM_write_bio_PUBKEY(out, x); }

void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO *a) { functions().PKCS8_PRIV_KEY_INFO_free(a); }

int RAND_bytes(unsigned char *buf, int num) { return functions().RAND_bytes(buf, num); }

unsigned char * SHA256(const unsigned char *d, size_t n, unsigned char *md) { return functions().SHA256(d, n, md); }

PKCS8_PRIV_KEY_INFO * d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO **a, const unsigned char **in, long len) { return functions().d2i_PKCS8_PRIV_KEY_INFO(a, in, len); }

EVP_PKEY * d2i_PUBKEY(EVP_PKEY **a, const unsigned char **in, long len) { return functions().d2i_PUBKEY(a, in, len); }

void X509_STORE_free(X509_STORE *v) { functions().X509_STORE_free(v); }

int X509_STORE_load_file(X509_STORE *ctx, const char *file) { return functions().X509_STORE_load_file(ctx, file); }

X509_STORE * X509_STORE_new(void) { return functions().X509_STORE_new(); }

int X509_STORE_set_flags(X509_STORE *ctx, unsigned long flags) { return functions().X509_STORE_set_flags(ctx, flags); }

int X509_STORE_up_ref(X509_STORE *v) { return functions().X509_STORE_up_ref(v); }

}  // extern "C"
