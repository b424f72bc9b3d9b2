/*
 * Leaves the store untouched, so the number added is zero.
 */
#include "app/trust_store.hpp"

namespace app {

int addSystemRoots(X509_STORE*) {
    return 0;
}

} // namespace app
