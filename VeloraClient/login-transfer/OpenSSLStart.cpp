// The transfer's one step in C++: OpenSSL started the way the rest of the client starts it.
#include "VeloraClient/login-transfer/TesmoraLoginTransferInternals.h"
#include "platform/crypto/OpenSSLLibrary.h"

extern "C" bool tesmora_login_start_openssl(void) {
    try {
        velora::crypto::initialiseOpenSSL();
        return true;
    } catch (...) {
        return false;
    }
}
