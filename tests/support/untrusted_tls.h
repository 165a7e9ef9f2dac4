#pragma once
// A TLS server configuration whose certificate no trust store knows, for servers on 127.0.0.1
// that a client must refuse.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace korvalen::test {

// A self-signed certificate for 127.0.0.1, made for the tests only: no trust store knows it.
inline constexpr const char* kUntrustedCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBjzCCATagAwIBAgIURedkG63ITm+oQEcgOp6hrllce74wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIzMDAzNDUxNloYDzIxMjYxMjA2
MDM0NTE2WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQdvL92IzHZKmf8hI45zK+uqwIxvinSGLl7l7CZXdY3Nmi8MgG1Xn+d
hcHef1AUzp4Ng+1KKzcOKLsNw0dZOi/Ao2QwYjAdBgNVHQ4EFgQUxMHhHUFVbFd1
lzw5Y+eAmOZ2fHAwHwYDVR0jBBgwFoAUxMHhHUFVbFd1lzw5Y+eAmOZ2fHAwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0cAMEQC
IEvtyNXQFN0/+/NU2eUgXPTPKkHajHIyKfYU+OzLjzcAAiAMTbLNHcxQRjDeRPqg
R/P+eccrlH3QXpusDk9soAuJ0A==
-----END CERTIFICATE-----
)";
inline constexpr const char* kUntrustedKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgGVh263XvbJLtlC+c
KztDqqzANLf6+ndhgQur3hsp7VChRANCAAQdvL92IzHZKmf8hI45zK+uqwIxvinS
GLl7l7CZXdY3Nmi8MgG1Xn+dhcHef1AUzp4Ng+1KKzcOKLsNw0dZOi/A
-----END PRIVATE KEY-----
)";

inline QSslConfiguration untrustedTls() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray(kUntrustedCertificate)));
    tls.setPrivateKey(QSslKey(QByteArray(kUntrustedKey), QSsl::Ec));
    return tls;
}

}  // namespace korvalen::test
