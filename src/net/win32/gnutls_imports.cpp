// GnuTLS's header declares its allocation hooks (gnutls_free and its kin: variables that
// hold function pointers) as DLL imports on Windows, with no switch for a static library.
// A call to gnutls_free then reads the variable through its import pointer,
// __imp_gnutls_free, which only a DLL's import library defines, so linking the static
// GnuTLS fails. This file defines each import pointer as the address of the variable the
// static library holds. It includes the header as GnuTLS's own sources do, where the
// variables are plain externs.
#define GNUTLS_INTERNAL_BUILD
#include <gnutls/gnutls.h>

extern "C" {
gnutls_alloc_function* __imp_gnutls_malloc = &gnutls_malloc;
gnutls_realloc_function* __imp_gnutls_realloc = &gnutls_realloc;
gnutls_calloc_function* __imp_gnutls_calloc = &gnutls_calloc;
gnutls_free_function* __imp_gnutls_free = &gnutls_free;
char* (**__imp_gnutls_strdup)(const char*) = &gnutls_strdup;
}
