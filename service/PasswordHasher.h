#pragma once
// Salted password hashes (Argon2id, libsodium's "interactive" limits) and a memory-only
// cache of recent successful checks. Every item request carries the password, and a full
// check costs about a tenth of a second and 64 MiB, so repeated requests are matched
// against a keyed digest instead; the key is random per process and never stored.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class CPasswordHasher {
 public:
  CPasswordHasher();

  // Empty on failure (out of memory).
  static std::string Hash(const std::string& password);
  // True when the password matches the stored hash.
  bool Verify(const std::string& user, const std::string& password, const std::string& storedHash);
  // True when this password was recently verified against this very hash; never runs the
  // slow check, so a caller may ask while it holds a lock.
  bool IsRecentlyVerified(const std::string& user, const std::string& password,
                          const std::string& storedHash);
  // Spends the time of a full check, so an unknown user cannot be told from a wrong password.
  void VerifyNothing(const std::string& password);

 private:
  std::string Digest(const std::string& user, const std::string& password,
                     const std::string& storedHash) const;
  bool IsCached(const std::string& user, const std::string& digest);
  bool FullCheck(const std::string& password, const std::string& storedHash);

  unsigned char key_[32];
  std::mutex mutex_;
  std::condition_variable slotFree_;
  int running_ = 0;  // full checks under way; bounded so a burst cannot exhaust memory
  std::unordered_map<std::string, std::string> verified_;  // user -> digest
  std::string dummyHash_;
};
