/*
 * Hashes passwords into libsodium's password-hash string format and verifies them, letting at most
 * two full checks run at once through a mutex and condition variable. A successful check stores,
 * per user, a keyed BLAKE2b digest of user, password and stored hash, so a repeated identical
 * request is accepted by comparing digests; a changed password or stored hash gives another digest
 * and falls back to the full check. The cache and the running count share one mutex.
 */
#include "service/PasswordHasher.h"

#include <sodium.h>

namespace {
constexpr int kMaxRunningChecks = 2;
constexpr size_t kMaxCachedUsers = 100000;
}  // namespace

CPasswordHasher::CPasswordHasher() {
  // key_ must be filled before any Digest call; the dummy hash is made once, so VerifyNothing
  // checks against a real hash string.
  if (sodium_init() < 0) abort();
  randombytes_buf(key_, sizeof key_);
  dummyHash_ = Hash("no such user");
}

std::string CPasswordHasher::Hash(const std::string& password) {
  // Hash is static, so it initializes libsodium itself; a repeated sodium_init returns 1 and
  // carries on.
  if (sodium_init() < 0) return {};
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return {};
  }
  return hash;
}

std::string CPasswordHasher::Digest(const std::string& user, const std::string& password,
                                    const std::string& storedHash) const {
  // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
  crypto_generichash_state state;
  // Keyed with key_, so a digest can only be reproduced inside this process.
  crypto_generichash_init(&state, key_, sizeof key_, 32);
  for (const std::string* part : {&user, &password, &storedHash}) {
    const uint64_t size = part->size();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part->data()), part->size());
  }
  std::string digest(32, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  return digest;
}

bool CPasswordHasher::FullCheck(const std::string& password, const std::string& storedHash) {
  {
    std::unique_lock lock(mutex_);
    // A third caller blocks here until a running check ends and notify_one wakes it.
    slotFree_.wait(lock, [this] { return running_ < kMaxRunningChecks; });
    ++running_;
  }
  // A stored hash of STRBYTES or more bytes fails without being passed to libsodium.
  const bool ok = storedHash.size() < crypto_pwhash_STRBYTES &&
                  crypto_pwhash_str_verify(storedHash.c_str(), password.data(), password.size()) == 0;
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  slotFree_.notify_one();
  return ok;
}

bool CPasswordHasher::IsRecentlyVerified(const std::string& user, const std::string& password,
                                         const std::string& storedHash) {
  return IsCached(user, Digest(user, password, storedHash));
}

bool CPasswordHasher::IsCached(const std::string& user, const std::string& digest) {
  std::lock_guard lock(mutex_);
  auto found = verified_.find(user);
  // sodium_memcmp takes the same time wherever the bytes differ, and needs equal lengths, hence
  // the size test first.
  return found != verified_.end() && found->second.size() == digest.size() &&
         sodium_memcmp(found->second.data(), digest.data(), digest.size()) == 0;
}

bool CPasswordHasher::Verify(const std::string& user, const std::string& password,
                             const std::string& storedHash) {
  const std::string digest = Digest(user, password, storedHash);
  if (IsCached(user, digest)) return true;
  if (!FullCheck(password, storedHash)) return false;
  std::lock_guard lock(mutex_);
  // At 100000 cached users the whole map is dropped, not one entry; those users take one full
  // check again.
  if (verified_.size() >= kMaxCachedUsers) verified_.clear();
  verified_[user] = digest;
  return true;
}

// The result is ignored; only the time and the check slot it occupies matter.
void CPasswordHasher::VerifyNothing(const std::string& password) { FullCheck(password, dummyHash_); }
