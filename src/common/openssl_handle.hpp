#pragma once
// Ownership of an OpenSSL object: the one RAII form for every OpenSSL handle.
#include <memory>

namespace vk {

// Calls `Free`, the object's own release function (EVP_PKEY_free, BIO_free
// ...), which accepts null.
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// A move-only owner of one OpenSSL object, e.g.
// OpenSslHandle<EVP_PKEY, EVP_PKEY_free>.
template <class T, auto Free>
using OpenSslHandle = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace vk
